// What the transfer engine needs of its surroundings, as two interfaces. The communication core
// interface implements them over the node's cluster manager, P2P module and the host's callbacks;
// tests use fakes.
//
// TransferEngineCluster: the node's cluster manager as the engine uses it. Its errors are the
// cluster manager's display texts.
// ClientTransferEngineRuntime: named tasks, the attach to the node's P2P module, and everything
// that touches the host's local segment memory (leases on it and the peer RPC fallback).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "communication_core/p2p/core/seams.h"
#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_davad_contract/membership/member_metadata.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"

namespace communication_core::transfer_engine {

using varnok_davad_contract::ClusterEvent;
using varnok_davad_contract::ClusterMember;
using varnok_davad_contract::member_metadata::MemberRdmaTransferEngineState;
using varnok_davad_contract::member_metadata::TransferReadyInfo;
using varnok_framework::Task;

class TransferEngineCluster {
 public:
  virtual ~TransferEngineCluster() = default;
  virtual ClusterMember get_self_info() const = 0;
  virtual std::optional<ClusterMember> get_member_info_cached(const std::string& id) const = 0;
  virtual varnok_framework::BroadcastReceiver<ClusterEvent> listen() = 0;
  // "/varnok_davad_member_ext/{cluster}/members": where members keep their extension records.
  virtual std::string member_ext_prefix() const = 0;
  // The address peers confirmed for this node's current start; waits without a time limit.
  virtual Task<std::expected<std::string, std::string>> wait_accessible_self_ip_for_current_start_time() = 0;
  // This node's transfer-ready record for `backend_epoch`, under its lease.
  virtual Task<std::expected<void, std::string>> publish_self_transfer_ready(std::uint64_t backend_epoch) = 0;
  // A peer's transfer-ready record; none when it has none. Read or decode errors begin "Decode"
  // for a value that is not a record.
  virtual Task<std::expected<std::optional<TransferReadyInfo>, std::string>> fetch_transfer_ready_for_member(
      std::string peer_id) = 0;
  virtual void set_self_rdma_transfer_engine_runtime(std::uint64_t consecutive_start_failures,
                                                     MemberRdmaTransferEngineState state) = 0;
  // "transfer_backend_epoch" of this node's member metadata, then published.
  virtual Task<std::expected<void, std::string>> set_self_transfer_backend_epoch(std::uint64_t epoch) = 0;
  virtual Task<std::expected<void, std::string>> clear_self_transfer_backend_epoch() = 0;
  // Queues a transfer-engine link code (0..7) from this node to `to` without waiting.
  virtual std::expected<void, std::string> try_report_transfer_engine_link(std::string from, std::string to,
                                                                           std::uint8_t code) = 0;
  // Where peer traffic is counted; null when the node has no metrics.
  virtual std::shared_ptr<ObserveHandle> observe_handle() const = 0;
};

// A hold on a range of the host's local segment memory; dropping it gives the hold back.
class LocalSegmentGuard {
 public:
  virtual ~LocalSegmentGuard() = default;
};
using LocalSegmentGuardPtr = std::unique_ptr<LocalSegmentGuard>;

class ClientTransferEngineRuntime {
 public:
  virtual ~ClientTransferEngineRuntime() = default;
  virtual TransferEngineCluster& cluster() = 0;
  // Starts a named task on the library's runtime; it is joined when the engine closes.
  virtual void spawn(std::string name, Task<void> task) = 0;
  // Whether this process serves the raw-memory transfer RPC (then init registers it).
  virtual bool registers_p2p_transfer_rpc() const = 0;
  // Returns at once; the host registers its handlers in the background.
  virtual void register_p2p_transfer_rpc() = 0;
  // The P2P module's channel of tier events; none before the module's own start step.
  virtual std::optional<varnok_framework::Sender<TierEvent>> tier_event_sender() = 0;
  // Hands the engine to the P2P module and waits until the tier manager has taken it on.
  virtual Task<std::expected<void, std::string>> attach_transfer_engine(std::shared_ptr<TransferEngineControl> control) = 0;
  // A hold on the local segment containing `local_addr`; `previous` is handed back or reused.
  virtual Task<std::expected<LocalSegmentGuardPtr, std::string>> ensure_local_segment_guard(
      LocalSegmentGuardPtr previous, std::uint64_t local_addr) = 0;
  // The peer RPC fallback: [src_addr, +len) of the peer's segment into local target_addr, or local
  // src_addr into the peer's target_addr. The guard is consumed whatever the outcome.
  virtual Task<std::expected<void, std::string>> p2p_read_to_local(LocalSegmentGuardPtr guard, std::string peer,
                                                                   std::uint64_t src_addr, std::uint64_t target_addr,
                                                                   std::uint64_t len) = 0;
  virtual Task<std::expected<void, std::string>> p2p_write_from_local(LocalSegmentGuardPtr guard, std::string peer,
                                                                      std::uint64_t src_addr,
                                                                      std::uint64_t target_addr,
                                                                      std::uint64_t len) = 0;
  // True when the bytes were counted as same-host traffic between an external client and its owner.
  virtual bool try_record_local_ipc_bytes_for_owner_topology(std::string_view peer, TrafficDirection direction,
                                                             std::uint64_t bytes) = 0;
};

}  // namespace communication_core::transfer_engine
