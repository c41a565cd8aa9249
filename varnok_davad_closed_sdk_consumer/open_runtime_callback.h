// The module's end of the transfer engine's open-runtime callback: the library asks for leases on
// local segment memory and for reads and writes through them, one encoded request per call, and
// the module answers each in its own task on the runtime that was current at registration.
//
// register_transfer_engine_open_runtime_callback takes a typed handler; the handler that serves a
// transfer engine is built with transfer_engine_open_runtime_handler over the KV client's transfer
// adapter and the engine's lease registry. The returned handle is the caller's until the library
// accepts it (the engine's Init2ForInitDag answers Unit); on any other outcome the caller releases
// it with release_host_callback_handle.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "varnok_davad_closed_sdk_consumer/host_callbacks.h"
#include "varnok_davad_closed_sdk_consumer/local_segment_leases.h"
#include "varnok_davad_closed_sdk/closed_runtime.h"

namespace varnok_davad_closed_sdk_consumer {

using OpenRuntimeResult = std::expected<cr::ClosedRuntimeTransferEngineOpenRuntimeResponse, std::string>;
// A failure text goes back to the library as is.
using TransferEngineOpenRuntimeHandler =
    std::function<Task<OpenRuntimeResult>(cr::ClosedRuntimeTransferEngineOpenRuntimeRequest)>;

// Each request is decoded strictly (a malformed one fails without reaching the handler) and the
// handler's response is encoded as the answer.
std::expected<std::uint64_t, ClosedSdkConsumerError> register_transfer_engine_open_runtime_callback(
    TransferEngineOpenRuntimeHandler handler);

// What the open-runtime handler needs of the KV client's transfer adapter: a cheap copyable handle,
// and the lease type it pins local segment ranges with. The adapter keeps a lease it was handed
// until its transfer is over, whatever the outcome.
template <class A>
concept LocalSegmentTransferAdapter =
    std::copy_constructible<A> && std::movable<typename A::Lease> &&
    requires(A& a, std::string peer, std::uint64_t n, std::optional<typename A::Lease> previous,
             typename A::Lease lease, std::span<const std::byte> direct_source) {
      { a.supports_local_segment_transfer() } -> std::same_as<bool>;
      a.register_p2p_transfer_rpc();
      // With a previous lease: that lease again if it covers the address, else a failure.
      { a.ensure_local_segment_guard(n, std::move(previous)) } -> std::same_as<Task<std::expected<typename A::Lease, std::string>>>;
      // (peer, src_addr, target_addr, len, lease)
      { a.p2p_read_to_local(peer, n, n, n, std::move(lease)) } -> std::same_as<Task<std::expected<void, std::string>>>;
      // (peer, src_addr, target_addr, len, direct source or an empty span, lease)
      { a.p2p_write_from_local(peer, n, n, n, direct_source, std::move(lease)) } -> std::same_as<Task<std::expected<void, std::string>>>;
    };

// Serves one request with its own copy of the adapter.
template <LocalSegmentTransferAdapter Adapter>
Task<OpenRuntimeResult> serve_open_runtime_request(Adapter adapter, std::shared_ptr<ClosedLocalSegmentLeaseRegistry> leases,
                                                   cr::ClosedRuntimeTransferEngineOpenRuntimeRequest request) {
  using Lease = typename Adapter::Lease;
  if (std::holds_alternative<cr::orq::SupportsLocalSegmentTransfer>(request)) {
    co_return cr::orp::BoolValue{adapter.supports_local_segment_transfer()};
  }
  if (std::holds_alternative<cr::orq::RegisterP2pTransferRpc>(request)) {
    adapter.register_p2p_transfer_rpc();
    co_return cr::orp::Unit{};
  }
  if (const auto* ensure = std::get_if<cr::orq::EnsureLocalSegmentGuard>(&request)) {
    std::optional<Lease> previous;
    if (ensure->previous_lease_handle) {
      auto taking = leases->template take<Lease>(*ensure->previous_lease_handle);
      auto taken = co_await std::move(taking);
      if (!taken) co_return std::unexpected(std::move(taken.error()));
      previous.emplace(std::move(*taken));
    }
    auto ensuring = adapter.ensure_local_segment_guard(ensure->local_addr, std::move(previous));
    auto lease = co_await std::move(ensuring);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    auto inserting = leases->insert(std::move(*lease));
    const std::uint64_t handle = co_await std::move(inserting);
    co_return cr::orp::GuardHandleValue{handle};
  }
  if (const auto* dropped = std::get_if<cr::orq::DropLocalSegmentGuard>(&request)) {
    auto dropping = leases->drop_handle(dropped->lease_handle);
    co_await std::move(dropping);
    co_return cr::orp::Unit{};
  }
  if (auto* read = std::get_if<cr::orq::P2pReadToLocal>(&request)) {
    auto taking = leases->template take<Lease>(read->lease_handle);
    auto lease = co_await std::move(taking);
    if (!lease) co_return std::unexpected(lease.error() + " for p2p_read_to_local");
    auto reading = adapter.p2p_read_to_local(std::move(read->peer), read->src_addr, read->target_addr, read->len,
                                             std::move(*lease));
    auto done = co_await std::move(reading);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return cr::orp::Unit{};
  }
  if (auto* write = std::get_if<cr::orq::P2pWriteFromLocal>(&request)) {
    auto taking = leases->template take<Lease>(write->lease_handle);
    auto lease = co_await std::move(taking);
    if (!lease) co_return std::unexpected(lease.error() + " for p2p_write_from_local");
    // The library never forwards a direct source: the bytes come from the local segment.
    auto writing = adapter.p2p_write_from_local(std::move(write->peer), write->src_addr, write->target_addr, write->len,
                                                std::span<const std::byte>(), std::move(*lease));
    auto done = co_await std::move(writing);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return cr::orp::Unit{};
  }
  // Reserved: part of the contract, never sent by the library.
  co_return cr::orp::Unit{};
}

template <LocalSegmentTransferAdapter Adapter>
TransferEngineOpenRuntimeHandler transfer_engine_open_runtime_handler(Adapter adapter,
                                                                      std::shared_ptr<ClosedLocalSegmentLeaseRegistry> leases) {
  return [adapter = std::move(adapter), leases = std::move(leases)](cr::ClosedRuntimeTransferEngineOpenRuntimeRequest request) {
    return serve_open_runtime_request(adapter, leases, std::move(request));
  };
}

}  // namespace varnok_davad_closed_sdk_consumer
