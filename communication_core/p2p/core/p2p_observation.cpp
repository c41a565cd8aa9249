// P2pObservation: the node core's observation records.
#include "communication_core/p2p/core/p2p_observation.h"

#include "communication_core/p2p/core/p2p_internal.h"
#include "communication_core/p2p/core/p2p_module.h"
#include "varnok_framework/panic.h"

namespace communication_core {

namespace vf = varnok_framework;

namespace {

bool is_user_rpc(uint32_t id) { return id == msg_id::UserRpcReq || id == msg_id::UserRpcResp; }

std::string_view fast_path_metric_suffix(UserRpcFastPathMetricKind kind) {
  switch (kind) {
    case UserRpcFastPathMetricKind::BypassTransportPolicy: return "bypass_transport_policy";
    case UserRpcFastPathMetricKind::BypassLaneNotDirect: return "bypass_lane_not_direct";
    case UserRpcFastPathMetricKind::BypassRemainingHops: return "bypass_remaining_hops";
    case UserRpcFastPathMetricKind::BypassPeerNotReady: return "bypass_peer_not_ready";
    case UserRpcFastPathMetricKind::BypassBackendEpochMissing: return "bypass_backend_epoch_missing";
    case UserRpcFastPathMetricKind::FallbackSendNotReady: return "fallback_send_not_ready";
    case UserRpcFastPathMetricKind::FallbackSendError: return "fallback_send_error";
  }
  vf::panic("fast path metric kind without a name");
}

}  // namespace

bool P2pObservation::try_record_local_ipc_bytes_for_owner_topology(std::string_view peer,
                                                                  TrafficDirection direction,
                                                                  uint64_t bytes) {
  if (bytes == 0) return true;
  auto cm = module_.cluster_manager();
  auto self = cm->get_self_info();
  if (self.node_role() != NodeRole::External) return false;
  auto snap = module_.tier_snapshot();
  auto g = snap->peer_gen(peer);
  if (!g) return false;
  auto owner = self.metadata.find("shared_storage_node_id");
  if (!snap->is_send_ready_intra_effective(*g) || owner == self.metadata.end()) return false;
  if (owner->second == peer) return false;
  auto counters = cm->local_ipc_byte_counters();
  if (!counters) return false;
  auto& counter = direction == TrafficDirection::Received ? counters->rx : counters->tx;
  counter.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void P2pObservation::try_record_rpc_transport(std::string_view peer, TrafficDirection direction, size_t bytes) {
  if (bytes == 0) return;
  if (try_record_local_ipc_bytes_for_owner_topology(peer, direction, bytes)) return;
  auto cm = module_.cluster_manager();
  auto h = cm->observe_handle();
  if (!h) return;
  if (cm->get_self_info().id == peer) return;
  h->try_record_peer_network_bytes(TrafficClass::Rpc, peer, direction, bytes);
}

void P2pObservation::try_record_user_rpc_path_sample(uint32_t msg_id, UserRpcPathKind path,
                                                     uint64_t bytes, int64_t latency_us) {
  if (!is_user_rpc(msg_id)) return;
  if (path == UserRpcPathKind::Unset)
    vf::panic("user rpc path metric requires a concrete fast/slow path");
  auto h = module_.cluster_manager()->observe_handle();
  if (!h) return;
  const char* dir = msg_id == msg_id::UserRpcReq ? "request" : "response";
  const char* kind = path == UserRpcPathKind::Fast ? "fast" : "slow";
  h->try_record_p2p_rpc_completion_sample(fmt::format("user_rpc_{}_{}_path_used", dir, kind),
                                          bytes, 1);
  h->try_record_p2p_rpc_completion_latency_sample(
      fmt::format("user_rpc_{}_{}_path_total", dir, kind), latency_us);
}

void P2pObservation::try_record_rpc_response_submitted(const RpcResponseObserveContext& ctx,
                                                       uint64_t bytes) {
  auto h = module_.cluster_manager()->observe_handle();
  if (!h) return;
  h->try_record_p2p_rpc_completion_sample("response_submitted", bytes, 1);
  auto lat = elapsed_us(std::chrono::steady_clock::now() - ctx.created_at);
  if (lat > 0)
    h->try_record_p2p_rpc_completion_latency_sample("response_submit_total",
                                                    static_cast<int64_t>(lat));
}

void P2pObservation::try_record_rpc_response_submit_failed() {
  if (auto h = module_.cluster_manager()->observe_handle())
    h->try_record_p2p_rpc_completion_sample("response_submit_failed", 0, 1);
}

void P2pObservation::try_record_user_rpc_fast_path_metric(uint32_t msg_id,
                                                          UserRpcFastPathMetricKind kind,
                                                          uint64_t bytes) {
  if (!is_user_rpc(msg_id)) return;
  auto h = module_.cluster_manager()->observe_handle();
  if (!h) return;
  h->try_record_p2p_rpc_completion_sample(
      fmt::format("user_rpc_{}_fast_path_{}", msg_id == msg_id::UserRpcReq ? "request" : "response",
                  fast_path_metric_suffix(kind)),
      bytes, 1);
}

// The user-RPC observe trace is 28 fixed-width stamps followed by the path kind as a u32 enum
// index; only the path kind is rewritten.
std::expected<WireMessageBody, P2pError> P2pObservation::rewrite_user_rpc_response_observe_trace_path_kind(
    const WireMessageBody& body, UserRpcPathKind kind) {
  if (body.raw_bytes.size() < 2) return body;
  constexpr size_t kStamps = 28 * 8;
  const Bytes& trace = body.raw_bytes[1];
  auto fail = [](const char* why) {
    return std::unexpected(
        P2pError::invalid_message(fmt::format("decode user rpc observe trace failed: {}", why)));
  };
  if (trace.size() != kStamps + 4) return fail("trace length mismatch");
  uint32_t old = 0;
  for (int i = 0; i < 4; ++i) old |= static_cast<uint32_t>(trace.data()[kStamps + i]) << (8 * i);
  if (old > 2) return fail("invalid path kind");
  std::vector<std::byte> out(trace.data(), trace.data() + trace.size());
  uint32_t v = static_cast<uint32_t>(kind);
  for (int i = 0; i < 4; ++i) out[kStamps + i] = static_cast<std::byte>((v >> (8 * i)) & 0xff);
  WireMessageBody copy = body;
  copy.raw_bytes[1] = Bytes::from_vector(std::move(out));
  return copy;
}

}  // namespace communication_core
