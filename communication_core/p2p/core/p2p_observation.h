// The node core's observation records: peer bytes (or, for an external client's same-host lane
// to a foreign owner, the local IPC byte counters), user-RPC path samples and fast-path metrics,
// and response submissions. They go to the membership's observation seams; with nothing installed
// there they go nowhere. Also the rewrite of the path kind in a user-RPC response's trace.
#pragma once

#include "communication_core/p2p/core/p2p_types.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace communication_core {

class P2pModule;

class P2pObservation {
 public:
  explicit P2pObservation(P2pModule& module) : module_(module) {}

  // RPC bytes exchanged with a peer; nothing for this node itself.
  void try_record_rpc_transport(std::string_view peer, TrafficDirection direction, size_t bytes);
  // True when the bytes were counted as same-host traffic between an external client and a peer
  // that is not its owner.
  bool try_record_local_ipc_bytes_for_owner_topology(std::string_view peer, TrafficDirection direction,
                                                     uint64_t bytes);
  // User-RPC messages only (the request and the response ids).
  void try_record_user_rpc_path_sample(uint32_t msg_id, UserRpcPathKind path, uint64_t bytes,
                                       int64_t latency_us);
  void try_record_user_rpc_fast_path_metric(uint32_t msg_id, UserRpcFastPathMetricKind kind,
                                            uint64_t bytes);
  void try_record_rpc_response_submitted(const RpcResponseObserveContext& ctx, uint64_t bytes);
  void try_record_rpc_response_submit_failed();

  // The response's user-RPC trace with its path kind rewritten; a body without a trace is
  // returned unchanged.
  static std::expected<WireMessageBody, P2pError> rewrite_user_rpc_response_observe_trace_path_kind(
      const WireMessageBody& body, UserRpcPathKind kind);

 private:
  P2pModule& module_;
};

}  // namespace communication_core
