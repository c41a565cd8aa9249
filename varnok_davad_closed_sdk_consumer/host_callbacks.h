// The module's host-callback table: the C functions the communication library calls back into,
// installed once per process, and the counted entries whose addresses are the callback handles the
// library passes back. Also the body owners the module lends the library (WireBodyPartsOwner).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varnok_davad_closed_sdk/closed_sdk.h"
#include "varnok_davad_closed_sdk_consumer/consumer_error.h"
#include "varnok_davad_contract/p2p_error.h"
#include "varnok_davad_contract/user_rpc_handler.h"
#include "varnok_framework/bytes.h"
#include "varnok_framework/runtime.h"

namespace varnok_davad_closed_sdk_consumer {

using varnok_davad_contract::p2p::P2pError;
using varnok_framework::Bytes;
using varnok_framework::Task;

using varnok_davad_contract::p2p::surface::UserRpcBytesAsyncHandler;
using varnok_davad_contract::p2p::surface::UserRpcBytesError;
using varnok_davad_contract::p2p::surface::UserRpcBytesHandler;
using varnok_davad_contract::p2p::surface::UserRpcBytesOutput;
using varnok_davad_contract::p2p::surface::UserRpcBytesResult;

using HostAsyncBytesHandler = std::function<Task<std::expected<Bytes, std::string>>(Bytes)>;

// One inbound message as the library lent it; valid during the handler call.
struct HostDispatchRequestRef {
  std::string_view reply_next_hop;
  std::string_view logical_source_peer_id;
  std::string_view logical_target_peer_id;
  const HostDispatchRequest& raw;
};
using HostDispatchHandler = std::function<std::expected<void, P2pError>(const HostDispatchRequestRef&, Bytes body)>;

using HostUserRpcCallback =
    std::variant<std::shared_ptr<UserRpcBytesHandler>, std::shared_ptr<UserRpcBytesAsyncHandler>>;
using RegisteredHostCallback =
    std::variant<std::shared_ptr<UserRpcBytesHandler>, std::shared_ptr<UserRpcBytesAsyncHandler>,
                 std::shared_ptr<HostAsyncBytesHandler>, std::shared_ptr<HostDispatchHandler>>;

// Installs the table once per process; a refusal is recorded and returned ever after.
std::expected<void, ClosedSdkConsumerError> ensure_host_callbacks_installed();
std::expected<std::uint64_t, ClosedSdkConsumerError> register_host_dispatch_callback(
    std::shared_ptr<HostDispatchHandler> handler);
std::expected<std::uint64_t, ClosedSdkConsumerError> register_host_user_rpc_callback(HostUserRpcCallback callback);
// An async-bytes entry; the handler answers status 0 with its bytes or status 1 with its text.
std::expected<std::uint64_t, ClosedSdkConsumerError> register_host_async_bytes_callback(HostAsyncBytesHandler handler);
// A new entry holding one reference and the current runtime; fails outside any runtime.
std::expected<std::uint64_t, ClosedSdkConsumerError> alloc_host_callback_entry(RegisteredHostCallback callback);
// Gives back one reference of an entry; 0 does nothing.
void release_host_callback_handle(std::uint64_t handle) noexcept;

// The table exactly as installed (exposed for layout checks).
HostCallbacksV1 host_callbacks_table() noexcept;

// One outgoing body lent to the library: the serialize part and every raw part end to end, with
// their u32 lengths. Lives behind a counted handle shared with the library.
class WireBodyPartsOwner {
 public:
  static std::expected<WireBodyPartsOwner, ClosedSdkConsumerError> create(Bytes serialize_part,
                                                                          std::vector<Bytes> raw_parts);
  // Moves the owner behind a new handle holding one reference (the submitter's).
  HostBodyOwner* into_handle() &&;
  // The seven body words of a request, pointing into the owner behind `handle`.
  static HostWireBodyView view(HostBodyOwner* handle) noexcept;

  const Bytes& serialize_part() const noexcept { return serialize_part_; }
  const Bytes& raw_bytes() const noexcept { return raw_bytes_; }
  std::span<const std::uint32_t> raw_lengths() const noexcept;

 private:
  Bytes serialize_part_;
  Bytes raw_bytes_;
  std::uint32_t single_ = 0;
  bool has_single_ = false;
  std::vector<std::uint32_t> many_;
};
// Gives back the submitter's reference (or any one reference).
void release_wire_body_owner_ref(HostBodyOwner* handle) noexcept;

}  // namespace varnok_davad_closed_sdk_consumer
