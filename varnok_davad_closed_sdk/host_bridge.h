// The library's calls into its host through the installed host-callback table: user RPC (sync and
// async slots), dispatch of inbound messages, async-bytes requests, and borrowing the bodies the
// host lends for raw calls and responses. Every accepted async host call ends in exactly one
// completion; a host that drops a call without completing it still ends the waiting request.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varnok_davad_closed_sdk/boundary.h"
#include "varnok_davad_contract/wire.h"
#include "varnok_framework/runtime.h"

namespace varnok_davad_closed_sdk {

using varnok_framework::Bytes;
using varnok_framework::Task;

// A handler's answer: the payload (the host's buffer, adopted) and the nine observation values
// that follow it, copied unchanged.
using HostUserRpcResult = UserRpcBytesResult;

// One host callback handle held by the library for a registration; released to the host exactly
// once, when the holder goes (only when the table is installed).
class HostCallbackHandle {
 public:
  explicit HostCallbackHandle(std::uint64_t handle) noexcept : handle_(handle) {}
  HostCallbackHandle(const HostCallbackHandle&) = delete;
  HostCallbackHandle& operator=(const HostCallbackHandle&) = delete;
  ~HostCallbackHandle();
  std::uint64_t value() const noexcept { return handle_; }

 private:
  std::uint64_t handle_;
};

// Turns the host's completion record into a result; takes ownership of its data buffer.
HostUserRpcResult decode_host_user_rpc_completion_result(const VarnokDavadClosedUserRpcCompletionResult& record);

// The sync slot: runs on the calling thread until the host returns.
HostUserRpcResult call_host_user_rpc_sync(std::uint64_t handle, std::string_view from_node,
                                          std::span<const std::byte> payload);
// The async slot: submits and waits for the host's completion (cancellable; a late completion only
// frees its buffer). A host that drops the call without completing is reported as an error.
Task<HostUserRpcResult> call_host_user_rpc_async(std::uint64_t handle, std::string from_node, Bytes payload);

// Hands one inbound message to the host's dispatch slot. Success means the host accepted it; its
// handler's outcome only reaches standard error.
std::expected<void, varnok_davad_contract::p2p::P2pError> dispatch_to_host(
    std::uint64_t handle, std::string_view reply_next_hop, const varnok_davad_contract::p2p::wire::MsgPackHeadMeta& head,
    const Bytes& body, cr::RpcTransportPolicy transport_policy,
    const varnok_davad_contract::p2p::wire::WireTransportLocalObserve& observe);

// The async-bytes slot: the host's (status, bytes); the bytes are released through the host.
// A missing table, a refused submission and a host that drops the request without completing it
// are the library's own failures, as texts.
Task<std::expected<std::pair<std::int32_t, Bytes>, std::string>> call_host_async_bytes(std::uint64_t handle,
                                                                                       std::span<const std::byte> request);

// (pointer, length) of a host body kept alive by one retained reference of its owner.
std::expected<Bytes, ClosedRuntimeError> borrow_host_body_bytes(HostBodyOwner* owner, const uint8_t* ptr, size_t len);

// A host body turned into zero-copy parts, each keeping the owner retained.
std::expected<varnok_davad_contract::p2p::wire::WireMessageBody, ClosedRuntimeError> materialize_wire_body_owned(
    const HostWireBodyView& view);

}  // namespace varnok_davad_closed_sdk
