// How the binding reports failures to Python: instances of the companion module
// "varnok_py.api_error"'s error classes, wrapped in its `Result`. Every builder imports the module
// anew (the interpreter caches it) and needs the interpreter lock. The companion module is part of
// the installation: a missing module, class or attribute, or a constructor that raises, aborts the
// call with varnok_framework::Panic, which reaches Python as the binding's panic exception (or
// ends a runtime task).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "varnok_kv/error/kv_error.h"
#include "varnok_native/py/ref.h"

namespace varnok_native {

// Result.new_ok(value) / Result.new_error(error).
py::Ref new_result_success(py::Ref value);
py::Ref new_result_error(py::Ref error);
// OK_NONE, the success value that carries nothing.
py::Ref new_none_success_instance();
// Result.new_ok(OK_NONE).
py::Ref ok_none_result();

// An instance of the named class, called with message= only (GeneralError, InvalidArgumentError).
py::Ref new_api_error_base(std::string_view class_name, std::string_view message);
py::Ref new_network_error(std::string_view message, std::optional<std::string_view> endpoint = std::nullopt);
py::Ref new_key_not_found_error(std::string_view message, std::optional<std::string_view> key = std::nullopt);
py::Ref new_backend_init_failed_error(std::string_view message,
                                      std::optional<std::string_view> backend_name = std::nullopt);
py::Ref new_payload_lease_not_found_error(std::string_view message, std::int64_t lease_id);

// The companion error that matches the KV error's kind; its message is the context, ": " and the
// error's detail.
py::Ref py_error_from_kv_error(const varnok_kv::KvError& error, std::string_view context);

// Result.new_error of an api error built from class and message (the common failure path).
py::Ref api_error_result(std::string_view class_name, std::string_view message);

}  // namespace varnok_native
