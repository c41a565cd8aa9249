#include "varnok_native/kv_client.h"

#include <span>
#include <thread>

#include <fmt/format.h>

#include "varnok_kv/client_kv_api/memholder.h"
#include "varnok_kv/p2p/user_rpc.h"
#include "varnok_kv/startup/client_startup.h"
#include "varnok_kv/user_api/user_rpc.h"
#include "varnok_native/blocking.h"
#include "varnok_native/error.h"
#include "varnok_native/kv_shutdown.h"
#include "varnok_native/kvfuture.h"
#include "varnok_native/memholder.h"
#include "varnok_native/py/args.h"
#include "varnok_native/py/error.h"
#include "varnok_native/py/native_class.h"
#include "varnok_native/service_runtime.h"
#include "varnok_util/log/log.h"

namespace varnok_native {

namespace {

using varnok_framework::Bytes;
using varnok_framework::Runtime;
using varnok_framework::Task;
using varnok_kv::KvError;
using varnok_kv::config::ClientConfig;
using varnok_kv::framework::FlatDictFieldPtr;
using varnok_kv::framework::Framework;
using varnok_kv::framework::KvGetResultWithSource;
using varnok_kv::framework::PutOptionalArgs;

constexpr std::string_view kLog = "varnok_native";
constexpr std::string_view kBackend = "unified";
constexpr std::uint64_t kMinClientTtlSeconds = 90;

// ---- the client object

// What the drop thread finishes for a client destroyed while open: one shutdown attempt, then the
// runtime. A framework whose shutdown did not complete is never torn down: an item destroyed with
// anything left in it keeps that alive for the rest of the process.
struct KvClientDropCleanup {
  std::shared_ptr<Runtime> runtime;
  std::optional<Framework> framework;
  std::optional<KvFrameworkShutdown> shutdown_owner;

  KvClientDropCleanup(std::shared_ptr<Runtime> rt, Framework fw, KvFrameworkShutdown owner)
      : runtime(std::move(rt)), framework(std::move(fw)), shutdown_owner(std::move(owner)) {}
  KvClientDropCleanup(KvClientDropCleanup&& other) noexcept
      : runtime(std::move(other.runtime)),
        framework(std::exchange(other.framework, std::nullopt)),
        shutdown_owner(std::exchange(other.shutdown_owner, std::nullopt)) {}
  KvClientDropCleanup(const KvClientDropCleanup&) = delete;
  KvClientDropCleanup& operator=(const KvClientDropCleanup&) = delete;

  ~KvClientDropCleanup() {
    if (!runtime && !framework && !shutdown_owner) return;
    VARNOK_ERROR(kLog, "retaining FS/KV resources because Drop cleanup did not complete");
    retain();
  }

  void run() {
    auto outcome = runtime->block_on(shutdown_owner->shutdown_attempt());
    std::string failure;
    if (!outcome) {
      failure = outcome.error().to_string();
    } else if (!*outcome) {
      failure = outcome->error();
    }
    if (!failure.empty()) {
      VARNOK_ERROR(kLog, "KV client background Drop cleanup failed; retaining FS/KV resources: {}", failure);
      return;  // the destructor retains what is left
    }
    shutdown_owner.reset();
    framework.reset();
    auto taken = std::move(runtime);
    taken->shutdown();
  }

  // Leaks whatever is left, deliberately: its threads and channels stay for the process's life.
  void retain() {
    if (runtime) new std::shared_ptr<Runtime>(std::move(runtime));
    if (framework) new Framework(*std::exchange(framework, std::nullopt));
    if (shutdown_owner) new KvFrameworkShutdown(*std::exchange(shutdown_owner, std::nullopt));
  }
};

struct KvClientValue {
  KvClientValue(Framework fw, std::shared_ptr<Runtime> rt, KvFrameworkShutdown owner, ClientConfig cfg)
      : framework(std::move(fw)), runtime(std::move(rt)), shutdown_owner(std::move(owner)), config(std::move(cfg)) {}
  KvClientValue(KvClientValue&& other) noexcept
      : framework(std::exchange(other.framework, std::nullopt)),
        runtime(std::move(other.runtime)),
        shutdown_owner(std::exchange(other.shutdown_owner, std::nullopt)),
        config(std::move(other.config)) {}
  KvClientValue(const KvClientValue&) = delete;
  KvClientValue& operator=(const KvClientValue&) = delete;

  // Never blocks: the shutdown is requested here and waited for on the drop thread.
  ~KvClientValue() {
    if (!shutdown_owner) return;  // moved from
    shutdown_owner->request();
    auto fw = std::exchange(framework, std::nullopt);
    auto rt = std::move(runtime);
    if (!fw && !rt) return;
    if (fw && rt) {
      KvClientDropCleanup cleanup(std::move(rt), std::move(*fw), *shutdown_owner);
      try {
        std::thread([cleanup = std::move(cleanup)]() mutable {
          // "varnok-kv-client-drop", cut to the 15 bytes a thread name may have.
          pthread_setname_np(pthread_self(), std::string("varnok-kv-client-drop").substr(0, 15).c_str());
          cleanup.run();
        }).detach();
      } catch (const std::exception& e) {
        VARNOK_ERROR(kLog, "failed to start KV client Drop cleanup thread: {}", e.what());
      }
      return;
    }
    VARNOK_ERROR(kLog, "KV client Drop found incomplete shutdown ownership; retaining remaining FS/KV resources");
    if (fw) new Framework(std::move(*fw));
    if (rt) new std::shared_ptr<Runtime>(std::move(rt));
    new KvFrameworkShutdown(*shutdown_owner);
  }

  std::optional<Framework> framework;
  std::shared_ptr<Runtime> runtime;
  std::optional<KvFrameworkShutdown> shutdown_owner;
  ClientConfig config;
};

// What an operation works with once the guards passed.
struct Session {
  Framework framework;
  std::shared_ptr<Runtime> runtime;
};

// The client guards, in their order; the error is the failure result to return.
std::expected<Session, py::Ref> guard(const KvClientValue& client, bool need_runtime = true) {
  if (client.shutdown_owner->requested()) return std::unexpected(api_error_result("GeneralError", "Client is closing"));
  if (!client.framework) return std::unexpected(api_error_result("GeneralError", "Client is closed"));
  if (need_runtime && !client.runtime) {
    return std::unexpected(api_error_result("GeneralError", "Client runtime is missing"));
  }
  return Session{*client.framework, client.runtime};
}

py::Ref text_object(std::string_view text) {
  return py::Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// A framework operation through the blocking bridge, its bridge failure as the KV error
// "runtime bridge failed: ..."; nullopt when Ctrl+C interrupted it (KeyboardInterrupt raised).
template <class T>
std::optional<std::expected<T, KvError>> bridged(Runtime& runtime, Task<std::expected<T, KvError>> task) {
  auto outcome = block_on(runtime, std::move(task));
  if (!outcome) return std::nullopt;
  if (!*outcome) return std::expected<T, KvError>(std::unexpected(KvError::from_message(
      fmt::format("runtime bridge failed: {}", outcome->error()))));
  return std::move(**outcome);
}

// Parses the arguments of a method; false with the error raised.
template <std::size_t N>
bool parse(const char* fn, std::span<const char* const> names, std::size_t required, PyObject* args,
           PyObject* kwargs, PyObject* (&out)[N]) {
  return py::parse_args(fn, names, required, args, kwargs, std::span<PyObject*>(out, names.size()));
}

// ---- new, accessors, close

PyObject* client_new(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> PyObject* {
    static constexpr const char* kNames[] = {"config_yaml"};
    PyObject* a[1];
    if (!parse("KvClient.new", kNames, 1, args, kwargs, a)) return nullptr;
    auto text = py::str_arg(a[0], "config_yaml");
    if (!text) return nullptr;
    auto runtime = build_service_runtime("varnok-kv-client");
    if (!runtime) return api_error_result("GeneralError", "Failed to create runtime: " + runtime.error()).release();
    auto fail = [&](py::Ref error) {
      discard_runtime(std::move(*runtime));
      return new_result_error(std::move(error)).release();
    };
    py::Ref stripped = py::Ref::steal(PyObject_CallMethod(a[0], "strip", nullptr));
    if (!stripped) {
      discard_runtime(std::move(*runtime));
      return nullptr;
    }
    if (PyUnicode_GetLength(stripped.get()) == 0) {
      return fail(new_api_error_base("InvalidArgumentError", "config_yaml cannot be empty"));
    }
    auto parsed = varnok_kv::config::ClientConfigYaml::from_str(*text);
    if (!parsed) {
      return fail(new_api_error_base("InvalidArgumentError",
                                     fmt::format("parse client config yaml failed: {}", parsed.error())));
    }
    auto verified = std::move(*parsed).verify();
    if (!verified) {
      return fail(new_api_error_base("InvalidArgumentError",
                                     fmt::format("verify client config yaml failed: {}", verified.error())));
    }
    using ClientArg = varnok_kv::startup::ConfigArg<ClientConfig>;
    auto started = block_on(**runtime, varnok_kv::startup::run_client(ClientArg{ClientArg::Provided{*verified}}));
    if (!started) {
      discard_runtime(std::move(*runtime));
      return nullptr;  // Ctrl+C
    }
    if (!*started) {
      return fail(new_backend_init_failed_error(fmt::format("Runtime bridge failed: {}", started->error()), kBackend));
    }
    if (!**started) {
      return fail(new_backend_init_failed_error(fmt::format("Failed to initialize KV client: {}", (*started)->error()),
                                                kBackend));
    }
    Framework framework = std::move((**started)->framework);
    auto owner = KvFrameworkShutdown::create(**runtime, framework);
    py::Ref object = py::new_native(
        kv_client_type(), KvClientValue(std::move(framework), std::move(*runtime), std::move(owner), std::move(*verified)));
    if (!object) {
      return api_error_result("GeneralError", "Failed to create client object: " + py::PyError::fetch().display())
          .release();
    }
    return new_result_success(std::move(object)).release();
  });
}

template <class F>
PyObject* with_client(PyObject* self, F&& body) {
  return py::guarded([&]() -> PyObject* {
    auto client = py::borrow_shared<KvClientValue>(self);
    if (!client) return nullptr;
    return body(**client);
  });
}

PyObject* client_cluster_name(PyObject* self, PyObject*) {
  return with_client(self, [](KvClientValue& c) { return text_object(c.config.cluster_name).release(); });
}

PyObject* client_instance_key(PyObject* self, PyObject*) {
  return with_client(self, [](KvClientValue& c) {
    return new_result_success(text_object(c.config.instance_key)).release();
  });
}

PyObject* client_etcd_addresses_raw(PyObject* self, PyObject*) {
  return with_client(self, [](KvClientValue& c) -> PyObject* {
    py::Ref list = py::Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& address : c.config.etcd_addresses_raw) {
      py::Ref item = text_object(address);
      if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* client_third_party_logs_dir(PyObject* self, PyObject*) {
  return with_client(self, [](KvClientValue& c) {
    auto dir = c.config.large_file_paths.third_party_logs_dir(c.config.cluster_name);
    if (!dir) return new_result_error(py_error_from_kv_error(dir.error(), "third_party_logs_dir failed")).release();
    return new_result_success(text_object(*dir)).release();
  });
}

PyObject* client_close(PyObject* self, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    auto client = py::borrow_exclusive<KvClientValue>(self);
    if (!client) return nullptr;
    KvClientValue& c = **client;
    if (!c.framework) return api_error_result("GeneralError", "Client is already closed").release();
    if (!c.runtime) return api_error_result("GeneralError", "Client runtime is missing").release();
    KvFrameworkShutdown owner = *c.shutdown_owner;
    auto outcome = block_on(*c.runtime, owner.shutdown_attempt());
    if (!outcome) return nullptr;  // Ctrl+C: the client stays closing; close may be called again
    std::string failure;
    if (!*outcome) {
      failure = fmt::format("runtime bridge failed: {}", outcome->error());
    } else if (!**outcome) {
      failure = (*outcome)->error();
    }
    if (!failure.empty()) return api_error_result("GeneralError", "Failed to shutdown: " + failure).release();
    c.framework.reset();
    shutdown_in_background(std::move(c.runtime));
    return ok_none_result().release();
  });
}

// ---- put

// The field pointer entries of `ptrs`: each a 6-tuple (type_id, dict_key_ptr, dict_key_len,
// val_u64, val_len, extra); `extra` is reserved and not kept. Nothing behind the addresses is read.
std::optional<std::vector<FlatDictFieldPtr>> field_ptrs_arg(PyObject* value) {
  constexpr const char* kName = "ptrs";
  py::Ref items = py::sequence_arg(value, kName);
  if (!items) return std::nullopt;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<FlatDictFieldPtr> fields;
  fields.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 6) {
      PyErr_SetString(PyExc_TypeError,
                      fmt::format("argument '{}': expected a tuple of 6 elements (type_id, dict_key_ptr, dict_key_len, "
                                  "val_u64, val_len, extra), got '{}'",
                                  kName, Py_TYPE(item)->tp_name)
                          .c_str());
      return std::nullopt;
    }
    auto type_id = py::int_arg<std::uint8_t>(PyTuple_GET_ITEM(item, 0), kName);
    if (!type_id) return std::nullopt;
    auto key_ptr = py::int_arg<std::uint64_t>(PyTuple_GET_ITEM(item, 1), kName);
    if (!key_ptr) return std::nullopt;
    auto key_len = py::int_arg<std::uint32_t>(PyTuple_GET_ITEM(item, 2), kName);
    if (!key_len) return std::nullopt;
    auto val = py::int_arg<std::uint64_t>(PyTuple_GET_ITEM(item, 3), kName);
    if (!val) return std::nullopt;
    auto val_len = py::int_arg<std::uint32_t>(PyTuple_GET_ITEM(item, 4), kName);
    if (!val_len) return std::nullopt;
    if (PyObject* extra = PyTuple_GET_ITEM(item, 5); extra != Py_None && !py::int_arg<std::uint32_t>(extra, kName)) {
      return std::nullopt;
    }
    fields.push_back(FlatDictFieldPtr{reinterpret_cast<const std::byte*>(*key_ptr), *val, *key_len, *val_len, *type_id});
  }
  return fields;
}

// The arguments common to put and put_blocking, converted and checked.
struct PutArgs {
  std::string key;
  std::vector<FlatDictFieldPtr> fields;
  PutOptionalArgs options;
};

// Raises for a malformed argument (nullopt); a refused value is the failure result to return.
std::optional<std::expected<PutArgs, py::Ref>> put_args(PyObject* const* a) {
  auto key = py::str_arg(a[0], "key");
  if (!key) return std::nullopt;
  auto fields = field_ptrs_arg(a[1]);
  if (!fields) return std::nullopt;
  PutOptionalArgs options;
  if (a[2] != nullptr && a[2] != Py_None) {
    auto lease = py::int_arg<std::uint64_t>(a[2], "lease_id");
    if (!lease) return std::nullopt;
    options.lease_id = *lease;
  }
  for (auto [index, name, flag] : {std::tuple{3, "reject_if_inflight_same_key", &options.reject_if_inflight_same_key},
                                   std::tuple{4, "reject_if_exists", &options.reject_if_exists}}) {
    if (a[index] == nullptr) continue;
    auto value = py::bool_arg(a[index], name);
    if (!value) return std::nullopt;
    *flag = *value;
  }
  if (fields->size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(api_error_result("InvalidArgumentError", "flat dict too large"));
  }
  return PutArgs{std::move(*key), std::move(*fields), options};
}

// Owns what kv_put_ptrs borrows until it resolves.
Task<std::expected<void, KvError>> put_owned(Framework framework, PutArgs args) {
  auto result = co_await framework.kv_put_ptrs(args.key, args.fields, args.options);
  co_return result;
}

Task<ApiResult> put_inner(Framework framework, PutArgs args, py::Ref callback) {
  auto put = put_owned(std::move(framework), std::move(args));
  auto result = co_await std::move(put);
  py::Gil gil;
  if (!result) {
    callback.reset();
    co_return ApiResult{false, py_error_from_kv_error(result.error(), "Put failed")};
  }
  if (callback) {
    py::Ref none = new_none_success_instance();
    py::Ref returned = py::Ref::steal(PyObject_CallOneArg(callback.get(), none.get()));
    if (!returned) PyErr_Clear();  // a raising callback does not undo the put
    callback.reset();
  }
  co_return ApiResult{true, new_none_success_instance()};
}

constexpr const char* kPutNames[] = {"key", "ptrs", "lease_id", "reject_if_inflight_same_key", "reject_if_exists",
                                     "callback"};

PyObject* client_put(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[6] = {};
  if (!parse("KvClient.put", kPutNames, 2, args, kwargs, a)) return nullptr;
  return with_client(self, [&](KvClientValue& c) -> PyObject* {
    auto put = put_args(a);
    if (!put) return nullptr;
    if (!*put) return put->error().release();
    auto session = guard(c);
    if (!session) return session.error().release();
    py::Ref callback = a[5] != nullptr && a[5] != Py_None ? py::Ref::borrow(a[5]) : py::Ref();
    auto future = new_kv_future(*session->runtime,
                                put_inner(std::move(session->framework), std::move(**put), std::move(callback)));
    if (!future) return api_error_result("GeneralError", "Failed to create future: " + future.error().display()).release();
    return new_result_success(std::move(*future)).release();
  });
}

PyObject* client_put_blocking(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[6] = {};
  if (!parse("KvClient.put_blocking", std::span(kPutNames).first<5>(), 2, args, kwargs, a)) return nullptr;
  return with_client(self, [&](KvClientValue& c) -> PyObject* {
    auto put = put_args(a);
    if (!put) return nullptr;
    if (!*put) return put->error().release();
    auto session = guard(c);
    if (!session) return session.error().release();
    auto outcome = bridged(*session->runtime, put_owned(std::move(session->framework), std::move(**put)));
    if (!outcome) return nullptr;
    if (!*outcome) return new_result_error(py_error_from_kv_error(outcome->error(), "Put failed")).release();
    return ok_none_result().release();
  });
}

// ---- get

// The read value wrapped for Python, or the error object: KeyNotFoundError for an absent key.
std::expected<py::Ref, py::Ref> wrap_read(std::expected<std::optional<KvGetResultWithSource>, KvError> got,
                                          const std::string& key) {
  if (!got) return std::unexpected(py_error_from_kv_error(got.error(), "Get failed"));
  if (!*got) return std::unexpected(new_key_not_found_error("Key not found: " + key, key));
  // Only an owner's reads are pinned in its own segment; anything else came through an owner.
  const bool external =
      dynamic_cast<const varnok_kv::memholder::UserMemHolder*>((*got)->holder.get()) == nullptr;
  return into_py_mem_holder(std::move(**got), external);
}

Task<ApiResult> get_inner(Framework framework, std::string key, py::Ref callback) {
  VARNOK_DEBUG(kLog, "KvClient.get future start: key={}", key);
  auto read = framework.kv_get_with_source(key);
  auto got = co_await std::move(read);
  VARNOK_DEBUG(kLog, "KvClient.get framework.kv_get_with_source returned: key={}", key);
  py::Gil gil;
  auto wrapped = wrap_read(std::move(got), key);
  if (!wrapped) {
    callback.reset();
    co_return ApiResult{false, std::move(wrapped.error())};
  }
  if (!callback) co_return ApiResult{true, std::move(*wrapped)};
  py::Ref returned = py::Ref::steal(PyObject_CallOneArg(callback.get(), wrapped->get()));
  wrapped->reset();
  callback.reset();
  if (!returned) {
    co_return ApiResult{false, new_api_error_base("GeneralError", "Callback failed: " + py::PyError::fetch().display())};
  }
  co_return ApiResult{true, std::move(returned)};
}

PyObject* client_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"key", "callback"};
  PyObject* a[2] = {};
  if (!parse("KvClient.get", kNames, 1, args, kwargs, a)) return nullptr;
  return with_client(self, [&](KvClientValue& c) -> PyObject* {
    auto key = py::str_arg(a[0], "key");
    if (!key) return nullptr;
    auto session = guard(c);
    if (!session) return session.error().release();
    py::Ref callback = a[1] != nullptr && a[1] != Py_None ? py::Ref::borrow(a[1]) : py::Ref();
    auto future =
        new_kv_future(*session->runtime, get_inner(std::move(session->framework), std::move(*key), std::move(callback)));
    if (!future) return api_error_result("GeneralError", "Failed to create future: " + future.error().display()).release();
    return new_result_success(std::move(*future)).release();
  });
}

PyObject* client_get_blocking(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"key"};
  PyObject* a[1] = {};
  if (!parse("KvClient.get_blocking", kNames, 1, args, kwargs, a)) return nullptr;
  return with_client(self, [&](KvClientValue& c) -> PyObject* {
    auto key = py::str_arg(a[0], "key");
    if (!key) return nullptr;
    auto session = guard(c);
    if (!session) return session.error().release();
    auto outcome = bridged(*session->runtime, session->framework.kv_get_with_source(*key));
    if (!outcome) return nullptr;
    auto wrapped = wrap_read(std::move(*outcome), *key);
    if (!wrapped) return new_result_error(std::move(wrapped.error())).release();
    return new_result_success(std::move(*wrapped)).release();
  });
}

// ---- key operations, leases

PyObject* client_is_exist(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"key"};
  PyObject* a[1];
  if (!parse("KvClient.is_exist", kNames, 1, args, kwargs, a)) return nullptr;
  return with_client(self, [&](KvClientValue& c) -> PyObject* {
    auto key = py::str_arg(a[0], "key");
    if (!key) return nullptr;
    auto session = guard(c);
    if (!session) return session.error().release();
    auto outcome = bridged(*session->runtime, session->framework.kv_is_exist(*key));
    if (!outcome) return nullptr;
    if (!*outcome) return new_result_error(py_error_from_kv_error(outcome->error(), "Existence check failed")).release();
    return new_result_success(py::Ref::borrow(**outcome ? Py_True : Py_False)).release();
  });
}

PyObject* client_count_prefix(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"prefix"};
  PyObject* a[1];
  if (!parse("KvClient.count_prefix", kNames, 1, args, kwargs, a)) return nullptr;
  return with_client(self, [&](KvClientValue& c) -> PyObject* {
    auto prefix = py::str_arg(a[0], "prefix");
    if (!prefix) return nullptr;
    auto session = guard(c);
    if (!session) return session.error().release();
    auto outcome = bridged(*session->runtime, session->framework.kv_count_prefix(std::move(*prefix)));
    if (!outcome) return nullptr;
    if (!*outcome) return new_result_error(py_error_from_kv_error(outcome->error(), "CountPrefix failed")).release();
    return new_result_success(py::Ref::steal(PyLong_FromUnsignedLongLong(**outcome))).release();
  });
}

PyObject* client_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"key", "callback"};
  PyObject* a[2];
  if (!parse("KvClient.delete", kNames, 1, args, kwargs, a)) return nullptr;
  return with_client(self, [&](KvClientValue& c) -> PyObject* {
    auto key = py::str_arg(a[0], "key");
    if (!key) return nullptr;
    auto session = guard(c);
    if (!session) return session.error().release();
    auto outcome = bridged(*session->runtime, session->framework.kv_delete(*key));
    if (!outcome) return nullptr;
    if (!*outcome) return new_result_error(py_error_from_kv_error(outcome->error(), "Delete failed")).release();
    if (a[1] != nullptr && a[1] != Py_None) {
      py::Ref none = new_none_success_instance();
      py::Ref returned = py::Ref::steal(PyObject_CallOneArg(a[1], none.get()));
      if (!returned) PyErr_Clear();  // a raising callback does not undo the delete
    }
    return ok_none_result().release();
  });
}

// The text of an operation's failure: its KV error, or the bridge's.
template <class T>
std::optional<std::expected<T, std::string>> bridged_text(Runtime& runtime, Task<std::expected<T, KvError>> task) {
  auto outcome = block_on(runtime, std::move(task));
  if (!outcome) return std::nullopt;
  if (!*outcome) return std::expected<T, std::string>(std::unexpected(fmt::format("runtime bridge failed: {}", outcome->error())));
  if (!**outcome) return std::expected<T, std::string>(std::unexpected(fmt::format("{}", (*outcome)->error())));
  if constexpr (std::is_void_v<T>) {
    return std::expected<T, std::string>{};
  } else {
    return std::expected<T, std::string>(std::move(***outcome));
  }
}

PyObject* client_allocate_lease(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"ttl_seconds"};
  PyObject* a[1];
  if (!parse("KvClient.allocate_lease", kNames, 1, args, kwargs, a)) return nullptr;
  return with_client(self, [&](KvClientValue& c) -> PyObject* {
    auto ttl = py::int_arg<std::uint64_t>(a[0], "ttl_seconds");
    if (!ttl) return nullptr;
    if (*ttl < kMinClientTtlSeconds) {
      return api_error_result("InvalidArgumentError",
                              fmt::format("allocate_lease(ttl_seconds) requires ttl_seconds >= {} seconds",
                                          kMinClientTtlSeconds))
          .release();
    }
    auto session = guard(c);
    if (!session) return session.error().release();
    auto outcome = bridged_text(*session->runtime, session->framework.kv_allocate_lease(*ttl));
    if (!outcome) return nullptr;
    if (!*outcome) return new_result_error(new_network_error("Allocate lease failed: " + outcome->error())).release();
    return new_result_success(py::Ref::steal(PyLong_FromUnsignedLongLong(**outcome))).release();
  });
}

PyObject* client_keepalive_lease(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"lease_id", "lease_type"};
  PyObject* a[2];
  if (!parse("KvClient.keepalive_lease", kNames, 2, args, kwargs, a)) return nullptr;
  return with_client(self, [&](KvClientValue& c) -> PyObject* {
    auto lease_id = py::int_arg<std::uint64_t>(a[0], "lease_id");
    if (!lease_id) return nullptr;
    if (!PyUnicode_Check(a[1])) {
      return api_error_result("InvalidArgumentError", "lease_type must be 'kvclient' or 'etcd'").release();
    }
    const char* type = PyUnicode_AsUTF8(a[1]);
    if (type == nullptr) PyErr_Clear();
    if (type == nullptr || varnok_framework::ascii_lower(type) != "kvclient") {
      return api_error_result("InvalidArgumentError",
                              "keepalive_lease(type=etcd) is not supported in varnok_native; use "
                              "varnok_mq.LeaseManagerHandle for etcd leases")
          .release();
    }
    auto session = guard(c);
    if (!session) return session.error().release();
    auto outcome = bridged_text(*session->runtime, session->framework.kv_keepalive_lease(*lease_id));
    if (!outcome) return nullptr;
    if (!*outcome) return new_result_error(new_network_error("Keepalive lease failed: " + outcome->error())).release();
    return ok_none_result().release();
  });
}

PyObject* client_metrics_snapshot(PyObject* self, PyObject*) {
  return with_client(self, [&](KvClientValue& c) -> PyObject* {
    auto session = guard(c);
    if (!session) return session.error().release();
    auto outcome = block_on(*session->runtime, session->framework.get_master_only_metric_map("segment_bytes"));
    if (!outcome) return nullptr;
    if (!*outcome) return api_error_result("GeneralError", fmt::format("runtime bridge failed: {}", outcome->error())).release();
    if (!**outcome) {
      return api_error_result("GeneralError", fmt::format("metrics_snapshot failed: {}", (*outcome)->error())).release();
    }
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, bytes] : ***outcome) {
      py::Ref key = text_object(name);
      py::Ref value = py::Ref::steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(bytes.first),
                                                   static_cast<unsigned long long>(bytes.second)));
      if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
    }
    return new_result_success(std::move(dict)).release();
  });
}

// ---- user RPC

Task<ApiResult> rpc_call_inner(Framework framework, std::string node_id, std::string path, Bytes payload,
                               std::uint64_t timeout_ms) {
  auto call = varnok_kv::user_rpc::user_rpc_call(framework.p2p_view(), std::move(node_id), std::move(path),
                                                 std::move(payload), timeout_ms);
  auto answer = co_await std::move(call);
  py::Gil gil;
  if (answer) {
    const auto bytes = answer->span();
    co_return ApiResult{true, py::Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                                       static_cast<Py_ssize_t>(bytes.size())))};
  }
  const bool transport = answer.error().get_if<varnok_kv::P2pError>() != nullptr;
  co_return ApiResult{false, py_error_from_kv_error(answer.error(), transport ? "RPC transport failed" : "RPC failed")};
}

PyObject* client_rpc_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"node_id", "path", "payload", "timeout_ms"};
  PyObject* a[4];
  if (!parse("KvClient.rpc_call", kNames, 4, args, kwargs, a)) return nullptr;
  return with_client(self, [&](KvClientValue& c) -> PyObject* {
    auto node_id = py::str_arg(a[0], "node_id");
    if (!node_id) return nullptr;
    auto path = py::str_arg(a[1], "path");
    if (!path) return nullptr;
    auto payload = py::byte_vec_arg(a[2], "payload");
    if (!payload) return nullptr;
    auto timeout_ms = py::int_arg<std::uint64_t>(a[3], "timeout_ms");
    if (!timeout_ms) return nullptr;
    if (auto checked = varnok_kv::user_rpc::check_user_rpc_timeout(*timeout_ms); !checked) {
      const auto* invalid = std::get_if<varnok_kv::ApiError>(&checked.error().value);
      const auto* detail = invalid ? invalid->get_if<varnok_kv::ApiError::InvalidArgument>() : nullptr;
      return api_error_result("InvalidArgumentError", detail ? detail->detail : checked.error().display()).release();
    }
    auto session = guard(c, false);
    if (!session) return session.error().release();
    if (!session->runtime) return api_error_result("GeneralError", "Client runtime is missing").release();
    auto future = new_kv_future(*session->runtime,
                                rpc_call_inner(session->framework, std::move(*node_id), std::move(*path),
                                               Bytes::from_vector(std::move(*payload)), *timeout_ms));
    if (!future) return api_error_result("GeneralError", "Failed to create future: " + future.error().display()).release();
    return new_result_success(std::move(*future)).release();
  });
}

// A Python callable serving a user-RPC path: called with (caller node id, payload bytes) on the
// communication library's handler threads, with the interpreter lock taken; it must return bytes.
class PyUserRpcHandlerRaw final : public varnok_kv::p2p::p2p_module::UserRpcHandler {
 public:
  explicit PyUserRpcHandlerRaw(py::Ref callable) : callable_(std::move(callable)) {}

  std::expected<Bytes, KvError> handle(std::string from_node, std::span<const std::byte> payload) override {
    py::Gil gil;
    py::Ref node = text_object(from_node);
    py::Ref data = py::Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(payload.data()), static_cast<Py_ssize_t>(payload.size())));
    py::Ref returned;
    if (node && data) returned = py::Ref::steal(PyObject_CallFunctionObjArgs(callable_.get(), node.get(), data.get(), nullptr));
    if (!returned) {
      return std::unexpected(KvError::from_message("python rpc handler raised: " + py::PyError::fetch().display()));
    }
    if (!PyBytes_Check(returned.get())) return std::unexpected(KvError::from_message("rpc handler must return bytes"));
    return Bytes::copy_from(std::span(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(returned.get())),
                                      static_cast<std::size_t>(PyBytes_GET_SIZE(returned.get()))));
  }

 private:
  py::Ref callable_;
};

Task<void> register_in_background(std::shared_ptr<varnok_davad::p2p::P2pModule> module, std::string path,
                                  std::shared_ptr<varnok_kv::p2p::p2p_module::UserRpcHandler> handler) {
  // A failure is logged by the registration itself; nobody waits for it.
  (void)co_await varnok_kv::p2p::p2p_module::user_rpc_register_handler(*module, std::move(path), std::move(handler));
}

PyObject* client_rpc_register(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"path", "handler"};
  PyObject* a[2];
  if (!parse("KvClient.rpc_register", kNames, 2, args, kwargs, a)) return nullptr;
  return with_client(self, [&](KvClientValue& c) -> PyObject* {
    auto path = py::str_arg(a[0], "path");
    if (!path) return nullptr;
    if (!PyCallable_Check(a[1])) return api_error_result("InvalidArgumentError", "handler must be callable").release();
    auto handler = std::make_shared<PyUserRpcHandlerRaw>(py::Ref::borrow(a[1]));
    auto session = guard(c, false);
    if (!session) return session.error().release();
    auto module = session->framework.p2p_view().p2p_module();
    session->framework.spawn_boxed(register_in_background(std::move(module), std::move(*path), std::move(handler)));
    return ok_none_result().release();
  });
}

// ---- the class

template <auto F>
PyCFunction varargs() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef kClientMethods[] = {
    {"new", varargs<&client_new>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "new(config_yaml)\n--\n\nCreate a new KV client\n`config_yaml` is the YAML document string for `ClientConfigYaml`."},
    {"third_party_logs_dir", &client_third_party_logs_dir, METH_NOARGS,
     "third_party_logs_dir($self)\n--\n\nReturn the logs directory for third-party Python components.\n\nFor the "
     "varnok unified backend, this is derived from owner\nlarge_file_paths and cluster_name:\n"
     "  {large_file_paths[0]}/{cluster_name}_cluster_third_party_logs"},
    {"etcd_addresses_raw", &client_etcd_addresses_raw, METH_NOARGS,
     "etcd_addresses_raw($self)\n--\n\nReturn raw etcd addresses (host:port) used by this client."},
    {"cluster_name", &client_cluster_name, METH_NOARGS,
     "cluster_name($self)\n--\n\nReturn the cluster name used by this client."},
    {"allocate_lease", varargs<&client_allocate_lease>(), METH_VARARGS | METH_KEYWORDS,
     "allocate_lease($self, ttl_seconds)\n--\n\nAllocate a varnok-kv lease id synchronously.\nAlways allocate a new "
     "lease id (no reuse by requested id).\nAllocate with the provided TTL seconds (must be >= "
     "MIN_CLIENT_TTL_SECONDS)."},
    {"keepalive_lease", varargs<&client_keepalive_lease>(), METH_VARARGS | METH_KEYWORDS,
     "keepalive_lease($self, lease_id, lease_type)\n--\n\nKeepalive a lease synchronously. Type must be specified to "
     "avoid ambiguity.\nThis uses the lease's existing TTL on the master."},
    {"put", varargs<&client_put>(), METH_VARARGS | METH_KEYWORDS,
     "put($self, key, ptrs, lease_id=None, reject_if_inflight_same_key=False, reject_if_exists=False, "
     "callback=None)\n--\n\nPut a key-value pair (non-blocking) by encoding a flat dict from raw entries.\n\n"
     "Each entry of `ptrs` is a tuple (type_id, dict_key_ptr, dict_key_len, val_u64, val_len, extra):\n"
     "  type_id: 1 int64, 3 float64, 4 string, 5 bytes, 7 bool\n"
     "  dict_key_ptr, dict_key_len: address and length of the field name's UTF-8 bytes\n"
     "  val_u64: the raw bits of an int64, float64 or bool; the address of string and bytes values\n"
     "  val_len: 8 for int64 and float64, 1 for bool, the byte length of string and bytes values\n"
     "  extra: reserved (int or None)\n\n"
     "The memory the entries point to is borrowed: the caller keeps it alive and unchanged until the\n"
     "returned future completes. Encoding and copying run on the client's runtime without the GIL."},
    {"put_blocking", varargs<&client_put_blocking>(), METH_VARARGS | METH_KEYWORDS,
     "put_blocking($self, key, ptrs, lease_id=None, reject_if_inflight_same_key=False, reject_if_exists=False)"
     "\n--\n\nPut a key-value pair and wait for completion before returning."},
    {"get", varargs<&client_get>(), METH_VARARGS | METH_KEYWORDS,
     "get($self, key, callback=None)\n--\n\nGet a value by key (non-blocking)"},
    {"get_blocking", varargs<&client_get_blocking>(), METH_VARARGS | METH_KEYWORDS,
     "get_blocking($self, key)\n--\n\nGet a value by key and wait for completion before returning."},
    {"delete", varargs<&client_delete>(), METH_VARARGS | METH_KEYWORDS,
     "delete($self, key, callback=None)\n--\n\nDelete a key (synchronous from Python; only put/get use KvFuture)"},
    {"metrics_snapshot", &client_metrics_snapshot, METH_NOARGS,
     "metrics_snapshot($self)\n--\n\nSnapshot per-segment capacity/usage as a Python dict\n"
     "{\"node:device\": (available_bytes, total_bytes)}"},
    {"is_exist", varargs<&client_is_exist>(), METH_VARARGS | METH_KEYWORDS,
     "is_exist($self, key)\n--\n\nCheck if a key exists (synchronous; returns bool wrapped in Result)"},
    {"count_prefix", varargs<&client_count_prefix>(), METH_VARARGS | METH_KEYWORDS,
     "count_prefix($self, prefix)\n--\n\nCount number of keys whose name starts with the given prefix.\n\nDelegates "
     "to the framework's kv_count_prefix and returns the integer synchronously (inside a Result); no KvFuture is "
     "exposed."},
    {"rpc_call", varargs<&client_rpc_call>(), METH_VARARGS | METH_KEYWORDS,
     "rpc_call($self, node_id, path, payload, timeout_ms)\n--\n\nCall a user-defined RPC on a specific node (raw "
     "bytes payload).\n\nEncoding and decoding the payload (and any DLPack wrapping) belong to the layer above; this "
     "method only forwards the node id, path, payload bytes and timeout.\n\nnode_id: the remote node id as a "
     "string\npath: an opaque user RPC path, no format requirement\npayload: the encoded flat-dict bytes\n"
     "timeout_ms: explicit timeout in milliseconds; must be >= 10_000 due to P2P constraints"},
    {"rpc_register", varargs<&client_rpc_register>(), METH_VARARGS | METH_KEYWORDS,
     "rpc_register($self, path, handler)\n--\n\nRegister a user RPC handler for a given path on this node."},
    {"instance_key", &client_instance_key, METH_NOARGS, "instance_key($self)\n--\n\nGet the instance key"},
    {"close", &client_close, METH_NOARGS,
     "close($self)\n--\n\nClose the client\n\nWaits until the client's framework has shut down; an owner waits for "
     "the values still held (drop or release them first)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* kv_client_type() {
  static PyTypeObject* type = nullptr;  // kept for the life of the process
  if (type == nullptr) type = py::make_native_type<KvClientValue>("varnok_native.KvClient", nullptr, kClientMethods);
  return type;
}

std::expected<KvClientParts, py::PyError> require_kv_framework(PyObject* client) {
  if (!PyObject_TypeCheck(client, kv_client_type())) {
    return std::unexpected(py::PyError::make(PyExc_TypeError, "expected a KvClient"));
  }
  auto& c = py::native_object<KvClientValue>(client)->value();
  if (c.shutdown_owner->requested()) return std::unexpected(py::PyError::make(PyExc_RuntimeError, "KvClient is closing"));
  if (!c.framework) return std::unexpected(py::PyError::make(PyExc_RuntimeError, "KvClient is closed"));
  return KvClientParts{*c.framework, c.runtime, c.config.cluster_name, c.config.instance_key};
}

}  // namespace varnok_native
