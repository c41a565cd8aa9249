#include "varnok_davad_closed_sdk_consumer/host_callbacks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "varnok_davad_closed_sdk/closed_runtime.h"
#include "varnok_framework/text.h"

namespace varnok_davad_closed_sdk_consumer {

namespace {
namespace codec = varnok_davad_contract::codec;

[[noreturn]] void fatal(const char* what) noexcept {
  std::fprintf(stderr, "closed SDK host callback fatal: %s\n", what);
  std::abort();
}

void retain(std::atomic<std::int64_t>& count) noexcept {
  if (count.fetch_add(1, std::memory_order_relaxed) == std::numeric_limits<std::int64_t>::max()) {
    fatal("reference count overflow");
  }
}
bool release(std::atomic<std::int64_t>& count) noexcept { return count.fetch_sub(1, std::memory_order_acq_rel) == 1; }

struct Entry {
  std::shared_ptr<varnok_framework::Runtime> runtime;
  RegisteredHostCallback callback;
  std::atomic<std::int64_t> count{1};
};

// One reference on an entry for the length of a slot call.
class EntryRef {
 public:
  explicit EntryRef(std::uint64_t handle) noexcept : e_(reinterpret_cast<Entry*>(handle)) { retain(e_->count); }
  EntryRef(const EntryRef&) = delete;
  ~EntryRef() { release_host_callback_handle(reinterpret_cast<std::uint64_t>(e_)); }
  Entry* operator->() const noexcept { return e_; }

 private:
  Entry* e_;
};

struct BodyOwnerBox {
  WireBodyPartsOwner owner;
  std::atomic<std::int64_t> count{1};
};
static_assert(offsetof(BodyOwnerBox, owner) == 0);

uint8_t* malloc_copy(std::string_view bytes) {
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (p == nullptr) fatal("out of memory");
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

// Results hand a fresh malloc'ed copy to the library (it frees with free()).
VarnokDavadClosedUserRpcCompletionResult user_rpc_record(std::int32_t status, std::int32_t code, std::string_view data) {
  VarnokDavadClosedUserRpcCompletionResult r{};
  r.status = status;
  r.error_code = code;
  r.data_ptr = malloc_copy(data);
  r.data_len = data.size();
  r.data_cap = data.empty() ? 1 : data.size();
  return r;
}
VarnokDavadClosedUserRpcCompletionResult user_rpc_failure(std::string_view text) { return user_rpc_record(1, 0, text); }

VarnokDavadClosedUserRpcCompletionResult user_rpc_result_record(const UserRpcBytesResult& result) {
  if (!result) return user_rpc_record(2, result.error().error_code, result.error().error_json);
  auto r = user_rpc_record(0, 0, result->payload.as_string_view());
  std::memcpy(r.output_words, result->values.data(), sizeof(r.output_words));
  return r;
}

RuntimeCompletionResult runtime_result(std::int32_t status, std::string_view data) {
  return RuntimeCompletionResult{status, malloc_copy(data), data.size(), data.empty() ? size_t{1} : data.size()};
}

RuntimeCompletionResult host_dispatch_completion_result(const P2pError& error) {
  const varnok_davad_contract::closed_runtime::ClosedRuntimeDispatchResponse response =
      varnok_davad_contract::closed_runtime::dispatch_response::HandlerError{static_cast<std::uint32_t>(error.code()),
                                                                             error.to_json()};
  const auto bytes = codec::encode(response);
  return runtime_result(0, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string handle_not_found(std::uint64_t handle) {
  return fmt::format("closed SDK host callback handle not found: {}", handle);
}

std::expected<std::string_view, std::string> view_text(const uint8_t* ptr, size_t len, std::string_view field) {
  if (len == 0) return std::string_view();
  if (ptr == nullptr) return std::unexpected(fmt::format("closed SDK host user-rpc {} ptr is null while len > 0", field));
  return std::string_view(reinterpret_cast<const char*>(ptr), len);
}

struct UserRpcRequestRef {
  std::string_view from_node;
  std::span<const std::byte> payload;
};

std::expected<UserRpcRequestRef, std::string> decode_user_rpc_request_ref(const HostUserRpcRequest& req) {
  auto from = view_text(req.from_node_ptr, req.from_node_len, "from_node");
  if (!from) return std::unexpected(from.error());
  if (!varnok_framework::is_valid_utf8(*from)) {
    return std::unexpected(fmt::format("closed SDK host user-rpc from_node is not valid UTF-8: {}",
                                       varnok_framework::utf8_error_text(*from)));
  }
  auto payload = view_text(req.payload_ptr, req.payload_len, "payload");
  if (!payload) return std::unexpected(payload.error());
  return UserRpcRequestRef{*from, std::as_bytes(std::span(payload->data(), payload->size()))};
}

UserRpcBytesResult run_host_user_rpc_sync_callback(const std::shared_ptr<UserRpcBytesHandler>& handler,
                                                   std::string_view from_node, std::span<const std::byte> payload) {
  try {
    return handler->handle(from_node, payload);
  } catch (...) {
    const auto err = P2pError::other("closed SDK host sync user-rpc callback panicked");
    return std::unexpected(UserRpcBytesError{err.code(), err.to_json()});
  }
}

// Calls a completion exactly once. It travels into the handler's task as a parameter, so a task
// that fails, is aborted, or is dropped before it ever ran still answers the library with a failure
// when its frame goes: the library never waits forever.
template <class Fn, class Record>
class CompleteOnce {
 public:
  CompleteOnce(void* user, Fn fn, Record (*on_drop)()) noexcept : user_(user), fn_(fn), on_drop_(on_drop) {}
  CompleteOnce(CompleteOnce&& o) noexcept
      : user_(o.user_), fn_(std::exchange(o.fn_, nullptr)), on_drop_(o.on_drop_) {}
  CompleteOnce& operator=(CompleteOnce&&) = delete;
  ~CompleteOnce() {
    if (fn_ != nullptr) fn_(user_, on_drop_());
  }
  void complete(Record record) {
    auto fn = std::exchange(fn_, nullptr);
    fn(user_, record);
  }

 private:
  void* user_;
  Fn fn_;
  Record (*on_drop_)();
};
using UserRpcCompletion = CompleteOnce<UserRpcCompletionFn, VarnokDavadClosedUserRpcCompletionResult>;
using AsyncBytesCompletion = CompleteOnce<RuntimeCompletionFn, RuntimeCompletionResult>;

VarnokDavadClosedUserRpcCompletionResult user_rpc_no_answer() {
  return user_rpc_failure("closed SDK host user-rpc handler ended without an answer");
}
RuntimeCompletionResult async_bytes_no_answer() {
  return runtime_result(1, "closed SDK host async-bytes handler ended without an answer");
}

Task<void> run_async_user_rpc(std::shared_ptr<UserRpcBytesAsyncHandler> handler, std::string from_node, Bytes payload,
                              UserRpcCompletion done) {
  auto result = co_await handler->handle(std::move(from_node), std::move(payload));
  handler.reset();
  done.complete(user_rpc_result_record(result));
}

Task<void> run_async_bytes(std::shared_ptr<HostAsyncBytesHandler> handler, Bytes request, AsyncBytesCompletion done) {
  auto result = co_await (*handler)(std::move(request));
  handler.reset();
  done.complete(result ? runtime_result(0, result->as_string_view()) : runtime_result(1, result.error()));
}

extern "C" int32_t host_user_rpc_bytes_handler_invoke_sync(uint64_t handle, const HostUserRpcRequest* request,
                                                           VarnokDavadClosedUserRpcCompletionResult* out) {
  if (out == nullptr) return -1;
  try {
    if (request == nullptr) {
      *out = user_rpc_failure("request_ptr is null");
      return 0;
    }
    if (handle == 0) {
      *out = user_rpc_failure(handle_not_found(handle));
      return 0;
    }
    const EntryRef entry(handle);
    const auto* sync = std::get_if<std::shared_ptr<UserRpcBytesHandler>>(&entry->callback);
    if (sync == nullptr) {
      *out = user_rpc_failure("closed SDK non-sync-user-rpc callback was invoked through the sync user-rpc callback entrypoint");
      return 0;
    }
    auto req = decode_user_rpc_request_ref(*request);
    if (!req) {
      *out = user_rpc_failure(req.error());
      return 0;
    }
    *out = user_rpc_result_record(run_host_user_rpc_sync_callback(*sync, req->from_node, req->payload));
    return 0;
  } catch (...) {
    fatal("sync user-rpc slot failed");
  }
}

extern "C" int32_t host_user_rpc_bytes_handler_invoke(uint64_t handle, const HostUserRpcRequest* request, void* user,
                                                      UserRpcCompletionFn completion) {
  if (completion == nullptr) return -1;
  try {
    if (handle == 0) {
      completion(user, user_rpc_failure(handle_not_found(handle)));
      return 0;
    }
    const EntryRef entry(handle);
    if (request == nullptr) {
      completion(user, user_rpc_failure("request_ptr is null"));
      return 0;
    }
    const auto* sync = std::get_if<std::shared_ptr<UserRpcBytesHandler>>(&entry->callback);
    const auto* async = std::get_if<std::shared_ptr<UserRpcBytesAsyncHandler>>(&entry->callback);
    if (sync == nullptr && async == nullptr) {
      completion(user, user_rpc_failure("closed SDK non-user-rpc callback was invoked through the user-rpc callback entrypoint"));
      return 0;
    }
    auto req = decode_user_rpc_request_ref(*request);
    if (!req) {
      completion(user, user_rpc_failure(req.error()));
      return 0;
    }
    if (sync != nullptr) {
      completion(user, user_rpc_result_record(run_host_user_rpc_sync_callback(*sync, req->from_node, req->payload)));
      return 0;
    }
    entry->runtime->spawn(run_async_user_rpc(*async, std::string(req->from_node),
                                             Bytes::copy_from(req->payload),
                                             UserRpcCompletion(user, completion, &user_rpc_no_answer)));
    return 0;
  } catch (...) {
    fatal("user-rpc slot failed");
  }
}

extern "C" int32_t host_async_bytes_handler_invoke(uint64_t handle, const uint8_t* request, size_t request_len,
                                                   void* user, RuntimeCompletionFn completion) {
  if (completion == nullptr) return -1;
  try {
    if (handle == 0) {
      completion(user, runtime_result(1, handle_not_found(handle)));
      return 0;
    }
    const EntryRef entry(handle);
    if (request == nullptr) {
      completion(user, runtime_result(1, "request_ptr is null"));
      return 0;
    }
    const auto* handler = std::get_if<std::shared_ptr<HostAsyncBytesHandler>>(&entry->callback);
    if (handler == nullptr) {
      completion(user, runtime_result(1, "closed SDK non-async-bytes callback was invoked through the async-bytes callback entrypoint"));
      return 0;
    }
    entry->runtime->spawn(run_async_bytes(*handler, Bytes::copy_from(std::as_bytes(std::span(request, request_len))),
                                          AsyncBytesCompletion(user, completion, &async_bytes_no_answer)));
    return 0;
  } catch (...) {
    fatal("async-bytes slot failed");
  }
}

std::optional<std::string> dispatch_body_fault(const HostDispatchRequest& r) {
  const std::uint64_t full = r.full_body_len;
  if (r.serialize_part_length > full) {
    return fmt::format("closed SDK dispatch serialize_part length overflow: serialize_len={} full_len={}",
                       r.serialize_part_length, full);
  }
  std::uint64_t end = r.serialize_part_length;
  if (r.raw_bytes_lengths_len > 0) {
    if (r.raw_bytes_lengths_ptr == nullptr) return std::string("closed SDK dispatch raw_bytes_lengths_ptr is null while len > 0");
    for (size_t i = 0; i < r.raw_bytes_lengths_len; ++i) {
      const std::uint64_t next = end + r.raw_bytes_lengths_ptr[i];
      if (next < end) return std::string("closed SDK dispatch raw_bytes length overflow");
      end = next;
      if (end > full) return fmt::format("closed SDK dispatch raw_bytes out of bounds: end={} full_len={}", end, full);
    }
  }
  if (end != full) return fmt::format("closed SDK dispatch body length mismatch: consumed={} full_len={}", end, full);
  return std::nullopt;
}

extern "C" int32_t host_dispatch_handler_invoke(uint64_t handle, const HostDispatchRequest* request, size_t request_len,
                                                void* user, RuntimeCompletionFn completion) {
  if (completion == nullptr) return -1;
  try {
    if (request == nullptr) {
      completion(user, runtime_result(1, "request_ptr is null"));
      return 0;
    }
    if (request_len != sizeof(HostDispatchRequest)) {
      completion(user, runtime_result(1, fmt::format("closed SDK host dispatch request size mismatch: expected={} actual={}",
                                                     sizeof(HostDispatchRequest), request_len)));
      return 0;
    }
    const HostDispatchRequest& r = *request;
    const std::pair<std::string_view, std::string_view> texts[] = {
        {"reply_next_hop", {reinterpret_cast<const char*>(r.reply_next_hop_ptr), r.reply_next_hop_len}},
        {"logical_source_peer_id", {reinterpret_cast<const char*>(r.logical_source_peer_id_ptr), r.logical_source_peer_id_len}},
        {"logical_target_peer_id", {reinterpret_cast<const char*>(r.logical_target_peer_id_ptr), r.logical_target_peer_id_len}},
    };
    for (const auto& [name, text] : texts) {
      const bool missing = text.data() == nullptr && !text.empty();
      if (missing || !varnok_framework::is_valid_utf8(text)) {
        const std::string why = missing ? "pointer is null" : varnok_framework::utf8_error_text(text);
        completion(user, host_dispatch_completion_result(
                             P2pError::invalid_message(fmt::format("closed SDK dispatch {} is not valid UTF-8: {}", name, why))));
        return 0;
      }
    }
    Bytes body;
    if (r.full_body_len > 0) {
      if (r.body_owner == nullptr) {
        completion(user, host_dispatch_completion_result(P2pError::invalid_message("closed SDK dispatch body owner_handle is zero")));
        return 0;
      }
      const std::int32_t retained = varnok_davad_closed_dispatch_body_owner_retain(r.body_owner);
      if (retained != 0) {
        completion(user, host_dispatch_completion_result(P2pError::other(
                             fmt::format("closed SDK dispatch body owner retain failed: owner_handle={} status={}",
                                         reinterpret_cast<std::uintptr_t>(r.body_owner), retained))));
        return 0;
      }
      ClosedDispatchBodyOwner* owner = r.body_owner;
      body = Bytes::wrap_foreign(r.full_body_ptr, r.full_body_len,
                                 [owner] { varnok_davad_closed_dispatch_body_owner_release(owner); });
    }
    if (auto fault = dispatch_body_fault(r)) {
      body = Bytes();
      completion(user, host_dispatch_completion_result(P2pError::invalid_message(std::move(*fault))));
      return 0;
    }
    if (handle == 0) {
      completion(user, runtime_result(1, handle_not_found(handle)));
      return 0;
    }
    const EntryRef entry(handle);
    const auto* handler = std::get_if<std::shared_ptr<HostDispatchHandler>>(&entry->callback);
    if (handler == nullptr) {
      body = Bytes();
      completion(user, host_dispatch_completion_result(
                           P2pError::other("closed SDK user-rpc callback was invoked through the dispatch callback entrypoint")));
      return 0;
    }
    const HostDispatchRequestRef ref{texts[0].second, texts[1].second, texts[2].second, r};
    auto outcome = (**handler)(ref, std::move(body));
    completion(user, outcome ? RuntimeCompletionResult{0, nullptr, 0, 0} : host_dispatch_completion_result(outcome.error()));
    return 0;
  } catch (...) {
    fatal("dispatch slot failed");
  }
}

extern "C" int32_t retain_host_body_owner(HostBodyOwner* owner) {
  if (owner == nullptr) return -1;
  retain(reinterpret_cast<BodyOwnerBox*>(owner)->count);
  return 0;
}

extern "C" void release_host_body_owner(HostBodyOwner* owner) { release_wire_body_owner_ref(owner); }

extern "C" void release_host_owned_bytes(OwnedBytes bytes) {
  if (bytes.ptr != nullptr && bytes.cap != 0) std::free(bytes.ptr);
}

extern "C" void release_host_callback(uint64_t handle) { release_host_callback_handle(handle); }

std::once_flag g_install_once;
std::int32_t g_install_status = 0;
}  // namespace

HostCallbacksV1 host_callbacks_table() noexcept {
  return HostCallbacksV1{varnok_davad_closed_sdk::kHostCallbacksVersion,
                         &host_user_rpc_bytes_handler_invoke_sync,
                         &host_user_rpc_bytes_handler_invoke,
                         &host_async_bytes_handler_invoke,
                         &host_dispatch_handler_invoke,
                         &retain_host_body_owner,
                         &release_host_body_owner,
                         &release_host_owned_bytes,
                         &release_host_callback};
}

std::expected<void, ClosedSdkConsumerError> ensure_host_callbacks_installed() {
  std::call_once(g_install_once, [] { g_install_status = varnok_davad_closed_install_host_callbacks_v1(host_callbacks_table()); });
  if (g_install_status != 0) {
    return std::unexpected(ClosedSdkConsumerError{ClosedSdkConsumerError::HostCallbackInstallFailed{g_install_status}});
  }
  return {};
}

std::expected<std::uint64_t, ClosedSdkConsumerError> alloc_host_callback_entry(RegisteredHostCallback callback) {
  auto* runtime = varnok_framework::Runtime::current();
  if (runtime == nullptr) {
    return std::unexpected(ClosedSdkConsumerError{ClosedSdkConsumerError::HostCallbackRuntimeMissing{
        "the calling thread belongs to no async runtime"}});
  }
  auto* entry = new Entry{runtime->shared_from_this(), std::move(callback)};
  return reinterpret_cast<std::uint64_t>(entry);
}

std::expected<std::uint64_t, ClosedSdkConsumerError> register_host_dispatch_callback(std::shared_ptr<HostDispatchHandler> handler) {
  if (auto installed = ensure_host_callbacks_installed(); !installed) return std::unexpected(installed.error());
  return alloc_host_callback_entry(std::move(handler));
}

std::expected<std::uint64_t, ClosedSdkConsumerError> register_host_user_rpc_callback(HostUserRpcCallback callback) {
  if (auto installed = ensure_host_callbacks_installed(); !installed) return std::unexpected(installed.error());
  return alloc_host_callback_entry(
      std::visit([](auto handler) { return RegisteredHostCallback(std::move(handler)); }, std::move(callback)));
}

std::expected<std::uint64_t, ClosedSdkConsumerError> register_host_async_bytes_callback(HostAsyncBytesHandler handler) {
  if (auto installed = ensure_host_callbacks_installed(); !installed) return std::unexpected(installed.error());
  return alloc_host_callback_entry(std::make_shared<HostAsyncBytesHandler>(std::move(handler)));
}

void release_host_callback_handle(std::uint64_t handle) noexcept {
  if (handle == 0) return;
  auto* entry = reinterpret_cast<Entry*>(handle);
  if (release(entry->count)) delete entry;
}

std::expected<WireBodyPartsOwner, ClosedSdkConsumerError> WireBodyPartsOwner::create(Bytes serialize_part,
                                                                                     std::vector<Bytes> raw_parts) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  auto too_large = [](size_t len) {
    return ClosedSdkConsumerError{ClosedSdkConsumerError::PayloadDecode{fmt::format("wire raw part too large for u32 length: {}", len)}};
  };
  WireBodyPartsOwner owner;
  owner.serialize_part_ = std::move(serialize_part);
  if (raw_parts.size() == 1) {
    if (raw_parts[0].size() > kMax) return std::unexpected(too_large(raw_parts[0].size()));
    owner.single_ = static_cast<std::uint32_t>(raw_parts[0].size());
    owner.has_single_ = true;
    owner.raw_bytes_ = std::move(raw_parts[0]);
  } else if (raw_parts.size() > 1) {
    owner.many_.reserve(raw_parts.size());
    std::uint64_t total = 0;
    for (const auto& part : raw_parts) {
      if (part.size() > kMax) return std::unexpected(too_large(part.size()));
      owner.many_.push_back(static_cast<std::uint32_t>(part.size()));
      total += part.size();  // at most 2^32 per part: no 64-bit overflow for any real list
    }
    varnok_framework::BytesMut joined;
    joined.reserve(total);
    for (auto& part : raw_parts) {
      joined.append(part.span());
      part = Bytes();
    }
    owner.raw_bytes_ = std::move(joined).freeze();
  }
  return owner;
}

std::span<const std::uint32_t> WireBodyPartsOwner::raw_lengths() const noexcept {
  if (has_single_) return std::span(&single_, 1);
  return many_;
}

HostBodyOwner* WireBodyPartsOwner::into_handle() && {
  auto* box = new BodyOwnerBox{std::move(*this)};
  return reinterpret_cast<HostBodyOwner*>(box);
}

HostWireBodyView WireBodyPartsOwner::view(HostBodyOwner* handle) noexcept {
  const auto& o = reinterpret_cast<BodyOwnerBox*>(handle)->owner;
  const auto lengths = o.raw_lengths();
  return HostWireBodyView{handle,
                          reinterpret_cast<const uint8_t*>(o.serialize_part_.data()),
                          o.serialize_part_.size(),
                          reinterpret_cast<const uint8_t*>(o.raw_bytes_.data()),
                          o.raw_bytes_.size(),
                          lengths.data(),
                          lengths.size()};
}

void release_wire_body_owner_ref(HostBodyOwner* handle) noexcept {
  if (handle == nullptr) return;
  auto* box = reinterpret_cast<BodyOwnerBox*>(handle);
  if (release(box->count)) delete box;
}

}  // namespace varnok_davad_closed_sdk_consumer
