// ClientTransferRuntimeAdapter: what the transfer engine asks of the KV client. Whether this node
// takes part in segment transfers (an owner client, or a side-transfer worker), the library handles
// of the node's cluster manager and P2P module, a guard that keeps a local segment address mapped,
// the registration of the raw-memory transfer RPC, and the raw-memory fallback itself: read a
// range of a peer's segment into the local segment, or send local segment bytes into a peer's.
//
// It holds only the transfer engine module's view; every dependency is fetched when needed. Errors
// are texts, passed back to the library unchanged. A guard handed to an operation is released when
// the operation ends, whatever the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "varnok_davad/transfer_engine.h"
#include "varnok_kv/client_seg_pool/seg_pool.h"
#include "varnok_kv/client_seg_pool/views.h"

namespace varnok_kv::client_transfer_engine {

namespace cr = varnok_davad_contract::closed_runtime;
using client_seg_pool::ClientCpuMemReadGuard;
using client_seg_pool::ClientMappedMem;
using varnok_framework::Task;

// An owner client (role "client") or a side-transfer worker (metadata "side_transfer_worker" exactly
// "true").
bool local_segment_transfer_enabled_for(const varnok_davad_contract::ClusterMember& self);

// Nothing when `addr` lies in either view of `mem`; else why not.
std::expected<void, std::string> validate_guard_covers_addr(const ClientMappedMem& mem, std::uint64_t addr);
// "rw=[..), ro=[..)" for error texts.
std::expected<std::string, std::string> segment_ranges(const ClientMappedMem& mem);

// The local halves of the fallback, once the peer's bytes are in (a read) or before they go (a
// write). A read copies `fetched` into [local_target, +len) of the read-write view; a write lends
// [local_src, +len) of either view as a buffer that keeps `guard` until it is released.
std::expected<void, std::string> copy_fetched_to_local(const ClientMappedMem& mem, std::uint64_t local_target,
                                                       std::uint64_t len, const varnok_framework::Bytes& fetched);
std::expected<varnok_framework::Bytes, std::string> lend_local_source(ClientCpuMemReadGuard guard, std::uint64_t local_src,
                                                                      std::uint64_t len);

class ClientTransferRuntimeAdapter {
 public:
  using Lease = ClientCpuMemReadGuard;

  explicit ClientTransferRuntimeAdapter(ClientTransferEngineView view) : view_(std::move(view)) {}

  // Read afresh from this node's member record at every call.
  bool local_segment_transfer_enabled() const;
  bool supports_local_segment_transfer() const { return local_segment_transfer_enabled(); }
  // Registers the raw-memory handlers in the background (nothing where local transfer is off).
  void register_p2p_transfer_rpc() const;
  Task<std::expected<varnok_davad::transfer_engine::ClosedRuntimeHandles, std::string>> closed_sdk_runtime_handles() const;
  // With `previous`: that guard again when it covers `addr`. Without: a new guard of the pool.
  Task<std::expected<Lease, std::string>> ensure_local_segment_guard(std::uint64_t addr, std::optional<Lease> previous) const;
  Task<std::expected<void, std::string>> p2p_read_to_local(std::string peer, std::uint64_t remote_src,
                                                           std::uint64_t local_target, std::uint64_t len,
                                                           Lease guard) const;
  // `direct_source`, when not empty, holds the bytes to send; otherwise they come from the segment.
  Task<std::expected<void, std::string>> p2p_write_from_local(std::string peer, std::uint64_t local_src,
                                                              std::uint64_t remote_target, std::uint64_t len,
                                                              std::span<const std::byte> direct_source,
                                                              Lease guard) const;

 private:
  ClientTransferEngineView view_;
};

static_assert(varnok_davad::transfer_engine::ClientTransferEngineRuntime<ClientTransferRuntimeAdapter>);

}  // namespace varnok_kv::client_transfer_engine
