#include "varnok_native/error.h"

#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "varnok_framework/overloaded.h"
#include "varnok_framework/panic.h"
#include "varnok_native/py/error.h"

namespace varnok_native {

namespace {

constexpr const char* kModule = "varnok_py.api_error";

// One keyword argument of an error class, converted to its Python value in `construct`.
struct Kwarg {
  const char* name;
  std::variant<std::string, std::int64_t, std::uint64_t> value;
};

[[noreturn]] void companion_fault(std::string_view what) {
  const std::string detail = py::PyError::fetch().display();
  varnok_framework::panic(fmt::format("companion module {}: {}: {}", kModule, what, detail));
}

std::string text(std::string_view s) { return std::string(s); }
std::int64_t integer(std::int64_t v) { return v; }
std::uint64_t unsigned_integer(std::uint64_t v) { return v; }

py::Ref to_python(const Kwarg& kwarg) {
  return std::visit(varnok_framework::Overloaded{
                        [](const std::string& s) {
                          return py::Ref::steal(
                              PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
                        },
                        [](std::int64_t v) { return py::Ref::steal(PyLong_FromLongLong(v)); },
                        [](std::uint64_t v) { return py::Ref::steal(PyLong_FromUnsignedLongLong(v)); },
                    },
                    kwarg.value);
}

py::Ref attribute(const char* name) {
  py::Ref module = py::Ref::steal(PyImport_ImportModule(kModule));
  if (!module) companion_fault("import failed");
  py::Ref value = py::Ref::steal(PyObject_GetAttrString(module.get(), name));
  if (!value) companion_fault(fmt::format("no attribute {}", name));
  return value;
}

py::Ref construct(const char* class_name, std::vector<Kwarg> kwargs) {
  py::Ref cls = attribute(class_name);
  py::Ref dict = py::Ref::steal(PyDict_New());
  py::Ref args = py::Ref::steal(PyTuple_New(0));
  if (!dict || !args) companion_fault("allocation failed");
  for (const auto& kwarg : kwargs) {
    py::Ref value = to_python(kwarg);
    if (!value || PyDict_SetItemString(dict.get(), kwarg.name, value.get()) != 0) {
      companion_fault(fmt::format("building the arguments of {}", class_name));
    }
  }
  py::Ref instance = py::Ref::steal(PyObject_Call(cls.get(), args.get(), dict.get()));
  if (!instance) companion_fault(fmt::format("{}(...) raised", class_name));
  return instance;
}

py::Ref call_result(const char* method, py::Ref value) {
  py::Ref cls = attribute("Result");
  py::Ref out = py::Ref::steal(PyObject_CallMethod(cls.get(), method, "O", value.get()));
  if (!out) companion_fault(fmt::format("Result.{} raised", method));
  return out;
}

}  // namespace

py::Ref new_result_success(py::Ref value) { return call_result("new_ok", std::move(value)); }
py::Ref new_result_error(py::Ref error) { return call_result("new_error", std::move(error)); }
py::Ref new_none_success_instance() { return attribute("OK_NONE"); }
py::Ref ok_none_result() { return new_result_success(new_none_success_instance()); }

py::Ref new_api_error_base(std::string_view class_name, std::string_view message) {
  const std::string name(class_name);
  return construct(name.c_str(), {{"message", text(message)}});
}

py::Ref api_error_result(std::string_view class_name, std::string_view message) {
  return new_result_error(new_api_error_base(class_name, message));
}

py::Ref new_network_error(std::string_view message, std::optional<std::string_view> endpoint) {
  std::vector<Kwarg> kwargs{{"message", text(message)}};
  if (endpoint) kwargs.emplace_back("endpoint", text(*endpoint));
  return construct("NetworkError", std::move(kwargs));
}

py::Ref new_key_not_found_error(std::string_view message, std::optional<std::string_view> key) {
  std::vector<Kwarg> kwargs{{"message", text(message)}};
  if (key) kwargs.emplace_back("key", text(*key));
  return construct("KeyNotFoundError", std::move(kwargs));
}

py::Ref new_backend_init_failed_error(std::string_view message, std::optional<std::string_view> backend_name) {
  std::vector<Kwarg> kwargs{{"message", text(message)}};
  if (backend_name) kwargs.emplace_back("backend_name", text(*backend_name));
  return construct("BackendInitFailedError", std::move(kwargs));
}

py::Ref new_payload_lease_not_found_error(std::string_view message, std::int64_t lease_id) {
  return construct("PayloadLeaseNotFoundError", {{"message", text(message)}, {"lease_id", integer(lease_id)}});
}

py::Ref py_error_from_kv_error(const varnok_kv::KvError& error, std::string_view context) {
  using namespace varnok_kv;
  const std::string default_message = fmt::format("{}: {}", context, error.display());
  auto network_default = [&] { return construct("NetworkError", {{"message", text(default_message)}}); };
  auto api = [&](const ApiError& e) -> py::Ref {
    return std::visit(
        varnok_framework::Overloaded{
            [&](const ApiError::NoSpace& v) {
              return construct(
                  "StorageFullError",
                  {{"message", text(fmt::format("{}: No space left: node={}, segment={}, total={}, free={}", context,
                                                v.node, v.segment, v.total_capacity, v.free_capacity))},
                   {"available_space", integer(static_cast<std::int64_t>(v.free_capacity))}});
            },
            [&](const ApiError::KeyNotFound& v) {
              return construct("KeyNotFoundError", {{"message", text(fmt::format("{}: Key not found: {}", context, v.key))},
                                                    {"key", text(v.key)}});
            },
            [&](const ApiError::InvalidPutMasterState& v) {
              return construct("PutDoneFailedError",
                               {{"message", text(fmt::format("{}: InvalidPutMasterState: {}", context, v.detail))},
                                {"detail", text(v.detail)}});
            },
            [&](const ApiError::InvalidArgument& v) {
              return construct("InvalidArgumentError",
                               {{"message", text(fmt::format("{}: Invalid argument: {}", context, v.detail))}});
            },
            [&](const ApiError::FileWriteError& v) {
              // The offset is unsigned here, so it is always passed.
              return construct("FileWriteError",
                               {{"message", text(fmt::format("{}: File write failed: {}", context, v.detail))},
                                {"filepath", text(v.path)},
                                {"offset", unsigned_integer(v.offset)}});
            },
            [&](const ApiError::UserRpcMissingPayload& v) {
              return construct(
                  "GeneralError",
                  {{"message", text(fmt::format("{}: UserRpcResp missing payload raw_bytes[0] (path={})", context, v.path))}});
            },
            [&](const ApiError::TransportError& v) {
              return construct("NetworkError", {{"message", text(fmt::format("{}: {}", context, v.detail))},
                                                {"transport", text("grpc")},
                                                {"transport_user", text("etcd")}});
            },
            [&](const ApiError::KeyBeingWritten& v) {
              return construct("KeyBeingWrittenError",
                               {{"message", text(fmt::format("{}: Key is currently being written: {}", context, v.key))},
                                {"key", text(v.key)}});
            },
            [&](const ApiError::KeyAlreadyExists& v) {
              return construct("KeyAlreadyExistsError",
                               {{"message", text(fmt::format("{}: Key already exists: {}", context, v.key))},
                                {"key", text(v.key)}});
            },
            [&](const auto&) { return network_default(); },
        },
        e.value);
  };
  auto lease = [&](const LeaseMgrError& e) -> py::Ref {
    return std::visit(varnok_framework::Overloaded{
                          [&](const LeaseMgrError::LeaseNotFound& v) {
                            return new_payload_lease_not_found_error(default_message,
                                                                     static_cast<std::int64_t>(v.lease_id));
                          },
                          [&](const LeaseMgrError::LeaseExpired& v) {
                            return new_payload_lease_not_found_error(default_message + " (expired)",
                                                                     static_cast<std::int64_t>(v.lease_id));
                          },
                          [&](const auto&) { return network_default(); },
                      },
                      e.value);
  };
  auto transfer = [&](const TransferEngineError& e) -> py::Ref {
    if (const auto* v = e.get_if<TransferEngineError::TransferFailedForBlock>()) {
      return construct("TransferBlockFailedError",
                       {{"message", text(default_message)}, {"task_id", unsigned_integer(v->task_id)}});
    }
    return network_default();
  };
  return std::visit(varnok_framework::Overloaded{
                        [&](const ApiError& e) { return api(e); },
                        [&](const LeaseMgrError& e) { return lease(e); },
                        [&](const TransferEngineError& e) { return transfer(e); },
                        [&](const auto&) { return network_default(); },
                    },
                    error.value);
}

}  // namespace varnok_native
