#include "varnok_davad_closed_sdk/host_bridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "varnok_framework/channel.h"
#include "varnok_framework/text.h"

namespace varnok_davad_closed_sdk {

namespace {
using varnok_davad_contract::p2p::P2pError;
namespace wire = varnok_davad_contract::p2p::wire;

std::string_view as_text(const uint8_t* ptr, size_t len) {
  return ptr == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(ptr), len);
}

// A host completion record whose data buffer the library owns: freed unless adopted.
class HostAnswer {
 public:
  explicit HostAnswer(const VarnokDavadClosedUserRpcCompletionResult& r) noexcept : r_(r) {}
  HostAnswer(HostAnswer&& o) noexcept : r_(o.r_) { o.r_.data_ptr = nullptr; }
  HostAnswer& operator=(HostAnswer&& o) noexcept {
    std::swap(r_, o.r_);
    return *this;
  }
  ~HostAnswer() { std::free(r_.data_ptr); }
  const VarnokDavadClosedUserRpcCompletionResult& record() const noexcept { return r_; }
  // Hands the record and its buffer on.
  VarnokDavadClosedUserRpcCompletionResult take() noexcept {
    auto out = r_;
    r_.data_ptr = nullptr;
    return out;
  }

 private:
  VarnokDavadClosedUserRpcCompletionResult r_;
};

Bytes adopt_malloced(uint8_t* ptr, size_t len) {
  if (ptr == nullptr) return Bytes();
  return Bytes::wrap_foreign(ptr, len, [ptr] { std::free(ptr); });
}

struct UserRpcContext {
  varnok_framework::OneshotSender<HostAnswer> sender;
};

void host_user_rpc_completion_callback(void* context, VarnokDavadClosedUserRpcCompletionResult result) {
  std::unique_ptr<UserRpcContext> ctx(static_cast<UserRpcContext*>(context));
  // A caller that gave up drops the answer here, which frees its buffer.
  ctx->sender.send(HostAnswer(result));
}

struct AsyncBytesContext {
  HostReleaseOwnedBytesFn release;
  varnok_framework::OneshotSender<std::pair<std::int32_t, Bytes>> sender;
};

Bytes borrow_host_owned(HostReleaseOwnedBytesFn release, uint8_t* ptr, size_t len, size_t cap) {
  if (ptr == nullptr) return Bytes();
  const OwnedBytes owned{ptr, len, cap};
  return Bytes::wrap_foreign(ptr, len, [release, owned] { release(owned); });
}

void host_async_bytes_completion_callback(void* context, RuntimeCompletionResult result) {
  std::unique_ptr<AsyncBytesContext> ctx(static_cast<AsyncBytesContext*>(context));
  ctx->sender.send({result.status, borrow_host_owned(ctx->release, result.ptr, result.len, result.cap)});
}

struct DispatchContext {
  HostReleaseOwnedBytesFn release;
};

void host_dispatch_completion_callback(void* context, RuntimeCompletionResult result) {
  std::unique_ptr<DispatchContext> ctx(static_cast<DispatchContext*>(context));
  const Bytes buffer = borrow_host_owned(ctx->release, result.ptr, result.len, result.cap);
  if (result.status == 0) {
    if (buffer.empty()) return;
    auto response = varnok_davad_contract::codec::decode<cr::ClosedRuntimeDispatchResponse>(buffer.span());
    if (!response) {
      std::fprintf(stderr, "closed SDK host dispatch callback response decode failed asynchronously: %s\n",
                   std::string(varnok_davad_contract::codec::kDecodeErrorText).c_str());
    } else if (const auto* failed = std::get_if<cr::dispatch_response::HandlerError>(&*response)) {
      const std::string line =
          fmt::format("closed SDK host dispatch callback returned async handler error: error_code={} error_json={}\n",
                      failed->error_code, failed->error_json);
      std::fputs(line.c_str(), stderr);
    }
    return;
  }
  std::string detail(buffer.as_string_view());
  if (!varnok_framework::is_valid_utf8(detail)) detail = varnok_framework::utf8_lossy(detail);
  const std::string line =
      fmt::format("closed SDK host dispatch callback failed asynchronously: status={} detail={}\n", result.status, detail);
  std::fputs(line.c_str(), stderr);
}

// The host call's request over the given text and payload; valid while they are.
HostUserRpcRequest user_rpc_request(std::string_view from_node, std::span<const std::byte> payload) {
  return HostUserRpcRequest{reinterpret_cast<const uint8_t*>(from_node.data()), from_node.size(),
                            reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
}
}  // namespace

HostCallbackHandle::~HostCallbackHandle() {
  if (auto table = installed_host_callbacks()) (*table)->release_host_callback(handle_);
}

HostUserRpcResult decode_host_user_rpc_completion_result(const VarnokDavadClosedUserRpcCompletionResult& record) {
  switch (record.status) {
    case 0: {
      UserRpcBytesOutput out;
      out.payload = adopt_malloced(record.data_ptr, record.data_len);
      std::memcpy(out.values.data(), record.output_words, sizeof(record.output_words));
      return out;
    }
    case 1:
    case 2: {
      const HostAnswer owned(record);
      const std::string_view text = as_text(record.data_ptr, record.data_len);
      const bool valid = varnok_framework::is_valid_utf8(text);
      if (record.status == 1) {
        return std::unexpected(host_user_rpc_error(
            valid ? text
                  : std::string_view(fmt::format("closed SDK host user-rpc failure detail is not valid UTF-8: {}",
                                                 varnok_framework::utf8_error_text(text)))));
      }
      return std::unexpected(UserRpcBytesError{
          record.error_code,
          valid ? std::string(text)
                : fmt::format("closed SDK host user-rpc error_json is not valid UTF-8: {}", varnok_framework::utf8_error_text(text))});
    }
    default:
      // The record cannot be trusted, so its buffer is left alone.
      return std::unexpected(host_user_rpc_error(
          fmt::format("closed SDK host user-rpc callback returned unexpected status={}", record.status)));
  }
}

HostUserRpcResult call_host_user_rpc_sync(std::uint64_t handle, std::string_view from_node,
                                          std::span<const std::byte> payload) {
  auto table = installed_host_callbacks();
  if (!table) return std::unexpected(host_user_rpc_error(table.error()));
  const HostUserRpcRequest request = user_rpc_request(from_node, payload);
  VarnokDavadClosedUserRpcCompletionResult out{};
  const std::int32_t status = (*table)->user_rpc_bytes_handle_sync(handle, &request, &out);
  if (status != 0) {
    return std::unexpected(host_user_rpc_error(
        fmt::format("closed SDK host sync user-rpc callback submit rejected: status={}", status)));
  }
  return decode_host_user_rpc_completion_result(out);
}

Task<HostUserRpcResult> call_host_user_rpc_async(std::uint64_t handle, std::string from_node, Bytes payload) {
  auto table = installed_host_callbacks();
  if (!table) co_return std::unexpected(host_user_rpc_error(table.error()));
  const HostUserRpcRequest request = user_rpc_request(from_node, payload.span());
  auto [tx, rx] = varnok_framework::oneshot<HostAnswer>();
  auto context = std::make_unique<UserRpcContext>(UserRpcContext{std::move(tx)});
  const std::int32_t status = (*table)->user_rpc_bytes_handle_async(handle, &request, context.get(),
                                                                     &host_user_rpc_completion_callback);
  if (status != 0) {
    co_return std::unexpected(host_user_rpc_error(
        fmt::format("closed SDK host user-rpc callback submit rejected: status={}", status)));
  }
  context.release();  // the completion frees it
  auto received = co_await rx.recv();
  if (!received) {
    co_return std::unexpected(host_user_rpc_error("closed SDK host user-rpc completion channel dropped"));
  }
  const auto record = received->take();
  co_return decode_host_user_rpc_completion_result(record);
}

std::expected<void, P2pError> dispatch_to_host(std::uint64_t handle, std::string_view reply_next_hop,
                                               const wire::MsgPackHeadMeta& head, const Bytes& body,
                                               cr::RpcTransportPolicy transport_policy,
                                               const wire::WireTransportLocalObserve& observe) {
  // The library's own reference; the host retains the owner during the call if it keeps the body.
  auto* owner = new ClosedDispatchBodyOwner(body);
  const auto& relay = head.relay;
  const HostDispatchRequest request{
      .reply_next_hop_ptr = reinterpret_cast<const uint8_t*>(reply_next_hop.data()),
      .reply_next_hop_len = reply_next_hop.size(),
      .msg_id = head.msg_id,
      .task_id = head.task_id,
      .logical_source_peer_id_ptr = reinterpret_cast<const uint8_t*>(relay.logical_source_peer_id.data()),
      .logical_source_peer_id_len = relay.logical_source_peer_id.size(),
      .logical_source_node_start_time = static_cast<uint64_t>(relay.logical_source_node_start_time),
      .logical_target_peer_id_ptr = reinterpret_cast<const uint8_t*>(relay.logical_target_peer_id.data()),
      .logical_target_peer_id_len = relay.logical_target_peer_id.size(),
      .logical_target_node_start_time = static_cast<uint64_t>(relay.logical_target_node_start_time),
      .remaining_hops = relay.remaining_hops,
      .transport_policy = static_cast<uint32_t>(transport_policy),
      .frame_recv_done_ts_us = observe.frame_recv_done_ts_us,
      .dispatch_enqueued_ts_us = observe.dispatch_enqueued_ts_us,
      .dispatch_started_ts_us = observe.dispatch_started_ts_us,
      .complete_pending_call_ts_us = observe.complete_pending_call_ts_us,
      .body_owner = owner,
      .full_body_ptr = reinterpret_cast<const uint8_t*>(owner->body.data()),
      .full_body_len = owner->body.size(),
      .serialize_part_ptr = reinterpret_cast<const uint8_t*>(owner->body.data()),
      .serialize_part_length = head.serialize_part_length,
      .raw_bytes_lengths_ptr = head.raw_bytes_length.data(),
      .raw_bytes_lengths_len = head.raw_bytes_length.size(),
  };
  std::expected<void, P2pError> outcome;
  if (auto table = installed_host_callbacks(); !table) {
    outcome = std::unexpected(P2pError::other(table.error()));
  } else {
    auto context = std::make_unique<DispatchContext>(DispatchContext{(*table)->release_host_owned_bytes});
    const std::int32_t status = (*table)->dispatch_handle_async(handle, &request, kHostDispatchRequestSize,
                                                                context.get(), &host_dispatch_completion_callback);
    if (status != 0) {
      outcome = std::unexpected(
          P2pError::other(fmt::format("closed SDK host dispatch callback submit rejected: status={}", status)));
    } else {
      context.release();  // the completion frees it
    }
  }
  varnok_davad_closed_dispatch_body_owner_release(owner);
  return outcome;
}

Task<std::expected<std::pair<std::int32_t, Bytes>, std::string>> call_host_async_bytes(std::uint64_t handle,
                                                                                       std::span<const std::byte> request) {
  auto table = installed_host_callbacks();
  if (!table) co_return std::unexpected(table.error());
  auto [tx, rx] = varnok_framework::oneshot<std::pair<std::int32_t, Bytes>>();
  auto context = std::make_unique<AsyncBytesContext>(AsyncBytesContext{(*table)->release_host_owned_bytes, std::move(tx)});
  // The host refuses a null request pointer, also for an empty request.
  static constexpr uint8_t kEmpty = 0;
  const auto* data = request.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(request.data());
  const std::int32_t status =
      (*table)->async_bytes_handle_async(handle, data, request.size(),
                                         context.get(), &host_async_bytes_completion_callback);
  if (status != 0) {
    co_return std::unexpected(fmt::format("closed SDK host async-bytes callback submit rejected: status={}", status));
  }
  context.release();
  auto received = co_await rx.recv();
  if (!received) co_return std::unexpected(std::string("closed SDK host async-bytes callback completion channel dropped"));
  co_return std::move(*received);
}

std::expected<Bytes, ClosedRuntimeError> borrow_host_body_bytes(HostBodyOwner* owner, const uint8_t* ptr, size_t len) {
  if (len == 0) return Bytes();
  if (ptr == nullptr) return std::unexpected(decode_request_error("raw slice ptr is null while len > 0"));
  auto table = installed_host_callbacks();
  if (!table) return std::unexpected(decode_request_error(table.error()));
  const HostCallbacksV1* t = *table;
  if (t->retain_host_body_owner == nullptr) {
    return std::unexpected(decode_request_error("closed SDK host callback table is missing retain_host_body_owner"));
  }
  if (t->release_host_body_owner == nullptr) {
    return std::unexpected(decode_request_error("closed SDK host callback table is missing release_host_body_owner"));
  }
  const std::int32_t status = t->retain_host_body_owner(owner);
  if (status != 0) {
    return std::unexpected(decode_request_error(fmt::format("closed SDK failed to retain host body owner: owner_handle={} status={}",
                                                            reinterpret_cast<std::uintptr_t>(owner), status)));
  }
  const HostReleaseBodyOwnerFn release = t->release_host_body_owner;
  return Bytes::wrap_foreign(ptr, len, [release, owner] { release(owner); });
}

std::expected<wire::WireMessageBody, ClosedRuntimeError> materialize_wire_body_owned(const HostWireBodyView& view) {
  if (view.owner_handle == nullptr) {
    return std::unexpected(decode_request_error("wire body owner_handle is zero; move-only contract requires owner transfer"));
  }
  wire::WireMessageBody out;
  auto serialize = borrow_host_body_bytes(view.owner_handle, view.serialize_part_ptr, view.serialize_part_len);
  if (!serialize) return std::unexpected(std::move(serialize.error()));
  out.serialize_part = std::move(*serialize);
  if (view.raw_bytes_len == 0) {
    // Parts that are all empty (an empty payload) have lengths but no bytes.
    if (view.raw_bytes_lengths_len != 0 && view.raw_bytes_lengths_ptr == nullptr) {
      return std::unexpected(decode_request_error("raw_bytes_lengths_ptr is null while raw_bytes_lengths_len > 0"));
    }
    for (size_t i = 0; i < view.raw_bytes_lengths_len; ++i) {
      if (view.raw_bytes_lengths_ptr[i] != 0) {
        return std::unexpected(decode_request_error(
            fmt::format("raw bytes slice overflow: end={} total=0", view.raw_bytes_lengths_ptr[i])));
      }
    }
    out.raw_bytes.assign(view.raw_bytes_lengths_len, Bytes());
    return out;
  }
  if (view.raw_bytes_ptr == nullptr) return std::unexpected(decode_request_error("raw_bytes_ptr is null while raw_bytes_len > 0"));
  if (view.raw_bytes_lengths_len == 0 || view.raw_bytes_lengths_ptr == nullptr) {
    return std::unexpected(decode_request_error("raw bytes payload is present but raw_bytes_lengths is missing"));
  }
  auto whole = borrow_host_body_bytes(view.owner_handle, view.raw_bytes_ptr, view.raw_bytes_len);
  if (!whole) return std::unexpected(std::move(whole.error()));
  out.raw_bytes.reserve(view.raw_bytes_lengths_len);
  std::uint64_t end = 0;
  for (size_t i = 0; i < view.raw_bytes_lengths_len; ++i) {
    const std::uint64_t len = view.raw_bytes_lengths_ptr[i];
    const std::uint64_t start = end;
    end += len;  // u32 lengths: at most 2^64 / 2^32 items could wrap, checked anyway
    if (end < start) return std::unexpected(decode_request_error("raw bytes length overflow"));
    if (end > view.raw_bytes_len) {
      return std::unexpected(
          decode_request_error(fmt::format("raw bytes slice overflow: end={} total={}", end, view.raw_bytes_len)));
    }
    out.raw_bytes.push_back(len == 0 ? Bytes() : whole->slice(start, len));
  }
  if (end != view.raw_bytes_len) {
    return std::unexpected(decode_request_error(
        fmt::format("raw bytes payload has trailing bytes: used={} total={}", end, view.raw_bytes_len)));
  }
  return out;
}

}  // namespace varnok_davad_closed_sdk
