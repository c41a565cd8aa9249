#include "varnok_native/kv_master.h"

#include <csignal>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "varnok_kv/startup/master_startup.h"
#include "varnok_native/blocking.h"
#include "varnok_native/error.h"
#include "varnok_native/py/args.h"
#include "varnok_native/py/error.h"
#include "varnok_native/py/native_class.h"
#include "varnok_native/service_runtime.h"
#include "varnok_native/signal_wait.h"
#include "varnok_native/yaml_value.h"

namespace varnok_native {

namespace {

using varnok_framework::Runtime;
using varnok_framework::Task;
using varnok_kv::config::MasterConfig;
using varnok_kv::framework::Framework;
using MasterArg = varnok_kv::startup::ConfigArg<MasterConfig>;

constexpr std::string_view kBackend = "unified";

void print_line(std::FILE* stream, std::string_view line) {
  fmt::print(stream, "{}\n", line);
  std::fflush(stream);
}

// The verified configuration a dict describes, or the InvalidArgumentError for the caller.
std::expected<MasterConfig, py::Ref> python_config_to_master_config(PyObject* dict) {
  auto value = pyany_to_yaml_value(dict);
  if (!value) return std::unexpected(new_api_error_base("InvalidArgumentError", value.error().display()));
  auto parsed = varnok_kv::config::MasterConfigYaml::from_str(to_yaml_text(*value));
  if (!parsed) return std::unexpected(new_api_error_base("InvalidArgumentError", fmt::format("{}", parsed.error())));
  auto verified = std::move(*parsed).verify();
  if (!verified) return std::unexpected(new_api_error_base("InvalidArgumentError", fmt::format("{}", verified.error())));
  return std::move(*verified);
}

// The configuration choice of `config`, checked in the order None, str, dict.
std::expected<MasterArg, py::Ref> master_config_arg(PyObject* config) {
  if (config == nullptr || config == Py_None) return MasterArg{MasterArg::Default{}};
  if (PyUnicode_Check(config)) {
    Py_ssize_t size = 0;
    const char* path = PyUnicode_AsUTF8AndSize(config, &size);
    if (path == nullptr) {
      PyErr_Clear();
      return std::unexpected(new_api_error_base("InvalidArgumentError", "Invalid configuration file path"));
    }
    return MasterArg{MasterArg::Path{std::string(path, static_cast<std::size_t>(size))}};
  }
  if (PyDict_Check(config)) {
    auto verified = python_config_to_master_config(config);
    if (!verified) return std::unexpected(std::move(verified.error()));
    return MasterArg{MasterArg::Provided{std::move(*verified)}};
  }
  return std::unexpected(new_api_error_base(
      "InvalidArgumentError", "Config parameter must be None, string (file path), or dict (config object)"));
}

using StartOutcome = std::expected<varnok_kv::startup::RunningMaster, py::Ref>;

// Starts the master on `runtime` with the lock given up; nullopt when Ctrl+C interrupted the start
// (its KeyboardInterrupt is pending).
std::optional<StartOutcome> start_master(Runtime& runtime, MasterArg arg) {
  auto outcome = block_on(runtime, varnok_kv::startup::run_master_impl(std::move(arg)));
  if (!outcome) return std::nullopt;
  if (!*outcome) {
    return StartOutcome(std::unexpected(
        new_backend_init_failed_error(fmt::format("Runtime bridge failed: {}", outcome->error()), kBackend)));
  }
  if (!**outcome) {
    return StartOutcome(std::unexpected(new_backend_init_failed_error(
        fmt::format("Failed to initialize KV master: {}", (*outcome)->error()), kBackend)));
  }
  return StartOutcome(std::move(***outcome));
}

// ---- KvMaster

struct KvMasterValue {
  KvMasterValue(Framework fw, std::shared_ptr<Runtime> rt, MasterConfig cfg)
      : framework(std::move(fw)), runtime(std::move(rt)), config(std::move(cfg)) {}
  KvMasterValue(KvMasterValue&& other) noexcept
      : framework(std::exchange(other.framework, std::nullopt)),
        runtime(std::move(other.runtime)),
        config(std::move(other.config)) {}
  KvMasterValue(const KvMasterValue&) = delete;
  KvMasterValue& operator=(const KvMasterValue&) = delete;
  // Destroying a running master asks its framework to shut down and lets its runtime go in the
  // background, without waiting.
  ~KvMasterValue() {
    if (framework) framework->request_shutdown();
    shutdown_in_background(std::move(runtime));
  }

  std::optional<Framework> framework;
  std::shared_ptr<Runtime> runtime;
  MasterConfig config;
};

PyObject* master_new(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> PyObject* {
    static constexpr const char* kNames[] = {"config"};
    PyObject* config = nullptr;
    if (!py::parse_args("KvMaster.new", kNames, 0, args, kwargs, std::span(&config, 1))) return nullptr;
    auto runtime = build_service_runtime("varnok-kv-master");
    if (!runtime) return api_error_result("GeneralError", "Failed to create runtime: " + runtime.error()).release();
    auto arg = master_config_arg(config);
    if (!arg) {
      discard_runtime(std::move(*runtime));
      return new_result_error(std::move(arg.error())).release();
    }
    auto started = start_master(**runtime, std::move(*arg));
    if (!started || !*started) {
      discard_runtime(std::move(*runtime));
      return started ? new_result_error(std::move(started->error())).release() : nullptr;
    }
    auto& running = **started;
    py::Ref object = py::new_native(kv_master_type(), KvMasterValue(std::move(running.framework), std::move(*runtime),
                                                                    std::move(running.config)));
    if (!object) {
      return api_error_result("GeneralError", "Failed to create master object: " + py::PyError::fetch().display())
          .release();
    }
    return new_result_success(std::move(object)).release();
  });
}

py::Ref text_result(const std::string& text) {
  return new_result_success(py::Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

PyObject* master_instance_key(PyObject* self, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    auto master = py::borrow_shared<KvMasterValue>(self);
    if (!master) return nullptr;
    return text_result((*master)->config.instance_key).release();
  });
}

PyObject* master_cluster_name(PyObject* self, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    auto master = py::borrow_shared<KvMasterValue>(self);
    if (!master) return nullptr;
    return text_result((*master)->config.cluster_name).release();
  });
}

PyObject* master_port(PyObject* self, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    auto master = py::borrow_shared<KvMasterValue>(self);
    if (!master) return nullptr;
    const auto& port = (*master)->config.port;
    return new_result_success(port ? py::Ref::steal(PyLong_FromLong(*port)) : py::Ref::borrow(Py_None)).release();
  });
}

Task<std::expected<void, std::string>> shut_down(Framework framework) {
  auto result = co_await framework.shutdown();
  if (!result) co_return std::unexpected(fmt::format("{}", result.error()));
  co_return std::expected<void, std::string>{};
}

PyObject* master_shutdown(PyObject* self, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    auto master = py::borrow_exclusive<KvMasterValue>(self);
    if (!master) return nullptr;
    KvMasterValue& m = **master;
    if (!m.framework) return api_error_result("GeneralError", "Master is already shut down").release();
    if (!m.runtime) {
      m.framework.reset();
      return api_error_result("GeneralError", "Master runtime is missing").release();
    }
    if (auto may = varnok_util::check_may_block(); !may) {
      return api_error_result("GeneralError", fmt::format("Master shutdown refused: {}", may.error())).release();
    }
    Framework framework = *std::exchange(m.framework, std::nullopt);
    std::shared_ptr<Runtime> runtime = std::move(m.runtime);
    auto outcome = block_on(*runtime, shut_down(std::move(framework)));
    shutdown_in_background(std::move(runtime));
    if (!outcome) return nullptr;  // Ctrl+C: KeyboardInterrupt
    std::string failure;
    if (!*outcome) {
      failure = fmt::format("runtime bridge failed: {}", outcome->error());
    } else if (!**outcome) {
      failure = (*outcome)->error();
    }
    if (!failure.empty()) return api_error_result("GeneralError", "Failed to shutdown master: " + failure).release();
    return ok_none_result().release();
  });
}

PyMethodDef kMasterMethods[] = {
    {"new", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&master_new)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "new(config=None)\n--\n\nCreate a new KV master\nSupports three parameter types:\n- None: Use default "
     "configuration\n- str: Configuration file path\n- dict: Configuration object from Python"},
    {"instance_key", &master_instance_key, METH_NOARGS, "instance_key($self)\n--\n\nGet the instance key"},
    {"cluster_name", &master_cluster_name, METH_NOARGS, "cluster_name($self)\n--\n\nGet the cluster name"},
    {"port", &master_port, METH_NOARGS, "port($self)\n--\n\nGet the port"},
    {"shutdown", &master_shutdown, METH_NOARGS, "shutdown($self)\n--\n\nShutdown the master"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- run_master_blocking

// Waits for SIGINT (at once when the listener could not be installed), then shuts the framework
// down once.
Task<std::expected<void, std::string>> run_master_inner(Framework framework,
                                                        std::expected<SignalListener, std::string> listener) {
  if (listener) {
    co_await listener->recv();
  } else {
    print_line(stderr, fmt::format("Failed to listen for shutdown signal: {}", listener.error()));
  }
  auto result = co_await framework.shutdown();
  if (!result) {
    const std::string text = fmt::format("{}", result.error());
    print_line(stderr, fmt::format("⚠️ Warning during shutdown: {}", text));
    co_return std::unexpected(text);
  }
  print_line(stdout, "✅ Master shut down successfully");
  co_return std::expected<void, std::string>{};
}

// Steps 2 to 9: the result object (Result.new_ok / new_error), or empty with an exception raised.
py::Ref run_master(PyObject* config) {
  auto runtime = build_service_runtime("varnok-kv-master");
  if (!runtime) return api_error_result("GeneralError", "Failed to create runtime: " + runtime.error());
  auto arg = master_config_arg(config);
  if (!arg) {
    discard_runtime(std::move(*runtime));
    return new_result_error(std::move(arg.error()));
  }
  print_line(stdout, "🚀 Starting KV Master...");
  auto started = start_master(**runtime, std::move(*arg));
  if (!started) {
    // Ctrl+C during the start: the entry reports a failed start; the KeyboardInterrupt is put back
    // to be dropped with the other signal exceptions at the end.
    py::PyError interrupt = py::PyError::fetch();
    discard_runtime(std::move(*runtime));
    py::Ref result =
        new_result_error(new_backend_init_failed_error("Runtime bridge failed: interrupted by a signal", kBackend));
    std::move(interrupt).restore();
    return result;
  }
  if (!*started) {
    discard_runtime(std::move(*runtime));
    return new_result_error(std::move(started->error()));
  }
  auto& running = **started;
  // Listening starts before the running lines, so that a SIGINT sent on seeing them is not missed.
  auto listener = SignalListener::listen(SIGINT);
  print_line(stdout, "✅ KV Master started successfully");
  print_line(stdout, fmt::format("📊 Instance: {}", running.config.instance_key));
  print_line(stdout, fmt::format("🏷️  Cluster: {}", running.config.cluster_name));
  print_line(stdout, running.config.port ? fmt::format("🔌 Port: {}", *running.config.port) : "🔌 Port: auto");
  print_line(stdout, "🚀 Master is running... Press Ctrl+C to stop");
  std::expected<std::expected<void, std::string>, varnok_util::SyncAsyncError> waited;
  {
    py::AllowThreads allow;
    waited = varnok_util::block_on_sync_async_bridge(**runtime, run_master_inner(running.framework, std::move(listener)));
  }
  shutdown_in_background(std::move(*runtime));
  // The SIGINT that stopped the master reached the interpreter's handler too: its exception is
  // held aside while the result is built (building it runs Python code) and put back after.
  std::optional<py::PyError> signalled;
  if (PyErr_CheckSignals() != 0) signalled.emplace(py::PyError::fetch());
  std::string failure;
  if (!waited) {
    failure = fmt::format("{}", waited.error());
  } else if (!*waited) {
    failure = waited->error();
  }
  py::Ref result = failure.empty() ? ok_none_result()
                                   : api_error_result("GeneralError", "Error during shutdown: " + failure);
  if (signalled) std::move(*signalled).restore();
  return result;
}

PyObject* run_master_blocking(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> PyObject* {
    static constexpr const char* kNames[] = {"config"};
    PyObject* config = nullptr;
    if (!py::parse_args("run_master_blocking", kNames, 0, args, kwargs, std::span(&config, 1))) return nullptr;
    print_line(stdout, fmt::format("🛠️  Master init configuration: {}",
                                   config == nullptr || config == Py_None ? std::string("None")
                                                                          : "Some(" + py::repr_of(config) + ")"));
    py::Ref result = run_master(config);
    // Pending signal handlers run now; a KeyboardInterrupt (the SIGINT that stopped the master) is
    // dropped, any other exception replaces the result.
    if (PyErr_Occurred() == nullptr && PyErr_CheckSignals() == 0) return result.release();
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      PyErr_Clear();
      return result ? result.release() : nullptr;
    }
    return nullptr;
  });
}

}  // namespace

PyTypeObject* kv_master_type() {
  static PyTypeObject* type = nullptr;  // kept for the life of the process
  if (type == nullptr) type = py::make_native_type<KvMasterValue>("varnok_native.KvMaster", nullptr, kMasterMethods);
  return type;
}

PyMethodDef run_master_blocking_def() {
  return {"run_master_blocking", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run_master_blocking)),
          METH_VARARGS | METH_KEYWORDS, "run_master_blocking(config=None)\n--\n\n"};
}

}  // namespace varnok_native
