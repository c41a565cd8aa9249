// P2pModule: relay forwarding, relay capability handlers and the transfer-RPC fast path.
#include "communication_core/p2p/core/p2p_internal.h"
#include "communication_core/p2p/core/p2p_module.h"
#include "varnok_davad_contract/observe_trace.h"
#include "varnok_framework/panic.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace communication_core {

using namespace std::chrono_literals;
namespace vf = varnok_framework;
using namespace boost::asio::experimental::awaitable_operators;

// ---- relay forwarding ----------------------------------------------------------------------------

struct P2pModule::RelayShard {
  explicit RelayShard(vf::UnboundedSender<RelayForwardItem> sender) : tx(std::move(sender)) {}
  vf::UnboundedSender<RelayForwardItem> tx;
  std::atomic<size_t> queued{0};
  std::atomic<int64_t> last_drop_warn_ns{INT64_MIN};
};

struct P2pModule::PreparedRelaySend {
  std::string from_node;
  std::string to;
  Bytes transport_payload;
  Bytes fast_payload;  // the transport payload, or its copy with the owner1 trace as FastPath
  uint32_t msg_id = 0;
  uint64_t task_id = 0;
  bool is_forward = false;
  P2pLane lane = P2pLane::Direct;
  // Fast path first for user-RPC frames.
  bool fast_path_first = false;
  PeerGen hop;
  std::optional<uint64_t> epoch;
  bool transfer_rpc_ready = false;
  uint8_t remaining_hops = 0;
};

void P2pModule::maybe_start_relay_forward_workers() {
  if (relay_forward_handle_.get()) return;
  std::vector<std::shared_ptr<RelayShard>> shards;
  auto v = view();
  for (size_t i = 0; i < kRelayForwardShards; ++i) {
    auto [tx, rx] = vf::mpsc_unbounded<RelayForwardItem>();
    auto shard = std::make_shared<RelayShard>(std::move(tx));
    v->spawn(fmt::format("p2p_relay_forward_async_{}", i),
             relay_worker_loop(shard, std::move(rx)));
    shards.push_back(std::move(shard));
  }
  if (!relay_forward_handle_.set(std::move(shards))) vf::panic("relay_forward_handle set twice");
}

void P2pModule::enqueue_relay(RelayForwardItem item, const MsgPackHeadMeta& head) {
  auto* shards = relay_forward_handle_.get();
  if (!shards) {
    VARNOK_ERROR(kLogTarget, "Failed to enqueue relay-forward frame: logical_source={}, logical_target={}, "
                 "msg_id={}, task_id={}, err={}",
                 head.relay.logical_source_peer_id, head.relay.logical_target_peer_id, head.msg_id,
                 head.task_id, P2pError::other("relay_forward_handle not ready").debug());
    return;
  }
  auto& shard = *(*shards)[calculate_hash_str(head.relay.logical_target_peer_id) % shards->size()];
  // A relay that cannot keep up drops frames rather than growing without bound.
  if (shard.queued.load(std::memory_order_relaxed) >= kRelayQueueHighWater) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = shard.last_drop_warn_ns.load(std::memory_order_relaxed);
    if (now - last >= std::chrono::nanoseconds(30s).count() &&
        shard.last_drop_warn_ns.compare_exchange_strong(last, now))
      VARNOK_WARN(kLogTarget, "relay forward queue full, dropping frames: logical_target={}, msg_id={}, "
                  "high_water={}",
                  head.relay.logical_target_peer_id, head.msg_id, kRelayQueueHighWater);
    return;
  }
  shard.queued.fetch_add(1, std::memory_order_relaxed);
  if (auto r = shard.tx.send(std::move(item)); !r) {
    shard.queued.fetch_sub(1, std::memory_order_relaxed);
    VARNOK_ERROR(kLogTarget, "Failed to enqueue relay-forward frame: logical_source={}, logical_target={}, "
                 "msg_id={}, task_id={}, err={}",
                 head.relay.logical_source_peer_id, head.relay.logical_target_peer_id, head.msg_id,
                 head.task_id, P2pError::other("relay forward channel closed").debug());
  }
}

Task<void> P2pModule::relay_worker_loop(std::shared_ptr<RelayShard> shard,
                                        vf::Receiver<RelayForwardItem> rx) {
  std::weak_ptr<P2pModule> weak = weak_from_this();
  auto view_weak = *view_.get();
  auto v = view_weak.lock();
  if (!v) co_return;
  auto shutdown = v->wait_shutdown();
  v.reset();
  for (;;) {
    auto next = co_await (std::move(shutdown) || rx.recv());
    if (next.index() == 0) co_return;
    auto item = std::get<1>(std::move(next));
    if (!item) co_return;
    shard->queued.fetch_sub(1, std::memory_order_relaxed);
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (auto prepared = self->prepare_relay_nonlocal_send(*item))
        co_await self->execute_prepared_relay_send(std::move(*prepared));
    }
    auto again = view_weak.lock();
    if (!again) co_return;
    shutdown = again->wait_shutdown();
  }
}

namespace {

namespace rpc = varnok_davad_contract::p2p::rpc;
namespace codec = varnok_davad_contract::codec;

std::expected<Bytes, P2pError> encode_frame(const MsgPackHeadMeta& head, uint8_t remaining_hops,
                                            WireMessageBody body) {
  MsgPackRelay relay = head.relay;
  relay.remaining_hops = remaining_hops;
  auto frame = encode_wire_message(head.msg_id, head.task_id, std::move(relay), std::move(body));
  if (!frame) return std::unexpected(std::move(frame.error()));
  return Bytes::from_vector(std::move(*frame));
}

}  // namespace

std::expected<Bytes, P2pError> P2pModule::rewrite_user_rpc_request_owner1_observe_trace(
    const MsgPackHeadMeta& head, const Bytes& body, uint8_t remaining_hops,
    std::string_view owner_peer_id, uint64_t ts_us, UserRpcPathKind kind) {
  auto parts = decode_wire_body(head, body);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (parts->raw_bytes.empty())
    return std::unexpected(P2pError::invalid_message("user rpc request raw_bytes missing payload"));
  rpc::UserRpcOwner1ObserveTrace trace;
  if (parts->raw_bytes.size() >= 2) {
    auto decoded = rpc::decode_user_rpc_owner1_observe_trace(parts->raw_bytes[1].span());
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    trace = std::move(*decoded);
  }
  trace.owner_peer_id = std::string(owner_peer_id);
  trace.request_at_owner_us = static_cast<int64_t>(ts_us);
  trace.request_path_kind = kind;
  Bytes encoded = Bytes::from_vector(codec::encode(trace));
  if (parts->raw_bytes.size() >= 2) parts->raw_bytes[1] = std::move(encoded);
  else parts->raw_bytes.push_back(std::move(encoded));
  return encode_frame(head, remaining_hops, std::move(*parts));
}

// The last relay of a user-RPC response completes the owner1 trace that it stamped on the request.
std::expected<Bytes, P2pError> P2pModule::stamp_user_rpc_response_owner1_trace(
    const MsgPackHeadMeta& head, const Bytes& body, uint64_t recv_ts_us, std::string_view self_id) {
  auto parts = decode_wire_body(head, body);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (parts->raw_bytes.size() < 3)
    return std::unexpected(P2pError::invalid_message(fmt::format(
        "user rpc response missing owner1 observe trace: len={}", parts->raw_bytes.size())));
  auto owner1 = rpc::decode_user_rpc_owner1_observe_trace(parts->raw_bytes[2].span());
  if (!owner1) return std::unexpected(std::move(owner1.error()));
  if (owner1->owner_peer_id != self_id)
    return std::unexpected(P2pError::invalid_message(
        fmt::format("user rpc response owner1 observe trace peer mismatch: expected={} actual={}",
                    owner1->owner_peer_id, self_id)));
  owner1->response_at_owner_us = static_cast<int64_t>(recv_ts_us);
  auto trace = rpc::decode_user_rpc_observe_trace(parts->raw_bytes[1].span());
  if (!trace) return std::unexpected(std::move(trace.error()));
  owner1->response_path_kind = trace->path_kind;
  parts->raw_bytes[2] = Bytes::from_vector(codec::encode(*owner1));
  return encode_frame(head, 0, std::move(*parts));
}

std::optional<P2pModule::PreparedRelaySend> P2pModule::prepare_relay_nonlocal_send(
    const RelayForwardItem& item) {
  auto decoded = decode_head(item.wire.span());
  if (!decoded) {
    VARNOK_ERROR(kLogTarget, "Failed to decode relay-forward message head: {}",
                 decoded.error().debug());
    return std::nullopt;
  }
  const auto& head = decoded->first;
  const auto& r = head.relay;
  const auto& from = item.from_node;
  if (r.remaining_hops > kMaxRelayHops) {
    VARNOK_ERROR(kLogTarget, "Dropping message with invalid remaining_hops: from_node={}, logical_source={}, "
                 "logical_target={}, msg_id={}, task_id={}, remaining_hops={}",
                 from, r.logical_source_peer_id, r.logical_target_peer_id, head.msg_id, head.task_id,
                 r.remaining_hops);
    return std::nullopt;
  }
  PeerGen source{r.logical_source_peer_id, r.logical_source_node_start_time};
  PeerGen target{r.logical_target_peer_id, r.logical_target_node_start_time};
  std::optional<PeerGen> sender;
  {
    auto snap = tier_snapshot();
    if (!verify_peer_gen_is_current(*snap, source) || !verify_peer_gen_is_current(*snap, target)) {
      VARNOK_ERROR(kLogTarget, "Dropping message due to peer generation mismatch: from_node={}, "
                   "logical_source={}({}), logical_target={}({}), msg_id={}, task_id={}",
                   from, source.peer_id, source.node_start_time, target.peer_id,
                   target.node_start_time, head.msg_id, head.task_id);
      return std::nullopt;
    }
    if (r.remaining_hops != 0 && same_share_group(*snap, source.peer_id, target.peer_id)) {
      VARNOK_ERROR(kLogTarget, "Dropping relayed same-group frame: from_node={}, logical_source={}, "
                   "logical_target={}, msg_id={}, task_id={}, remaining_hops={}",
                   from, source.peer_id, target.peer_id, head.msg_id, head.task_id, r.remaining_hops);
      return std::nullopt;
    }
    sender = snap->peer_gen(from);
    if (!sender) {
      VARNOK_ERROR(kLogTarget, "Dropping relay-forward frame: immediate sender not in TierSnapshot: from_node={}, "
                   "logical_source={}, logical_target={}, msg_id={}, task_id={}",
                   from, source.peer_id, target.peer_id, head.msg_id, head.task_id);
      return std::nullopt;
    }
  }
  auto snap = tier_snapshot();
  const auto& me = snap->self_peer_gen;
  auto drop = [&](const char* what) {
    VARNOK_ERROR(kLogTarget, "{}: from_node={}, logical_source={}, logical_target={}, msg_id={}, task_id={}",
                 what, from, source.peer_id, target.peer_id, head.msg_id, head.task_id);
    return std::nullopt;
  };
  if (me.peer_id == source.peer_id)
    return drop("Dropping message delivered to logical source but not target");
  if (!is_current_relay_member(*snap, me)) return drop("Received relayed packet on non-relay node");
  if (r.remaining_hops == 0) return drop("Dropping unexpected direct packet on relay node");
  const bool from_source = *sender == source;
  if (!from_source && !is_current_relay_member(*snap, *sender))
    return drop("Dropping relay-forward frame: immediate sender is not a relay");
  // The owner of the source's share group (or the first relay of a source outside any group)
  // stamps the owner side of a user-RPC request.
  bool stamp_owner1 = false;
  if (from_source && head.msg_id == msg_id::UserRpcReq && me.peer_id != source.peer_id) {
    auto owner = share_group_owner_id(*snap, source.peer_id);
    stamp_owner1 = owner ? *owner == me.peer_id : !is_current_relay_member(*snap, source);
  }
  const size_t head_len = decoded->second;
  const Bytes body = item.wire.slice(head_len, item.wire.size() - head_len);
  auto stamp_request = [&](const Bytes& plain, uint8_t hops, PreparedRelaySend& out) {
    out.transport_payload = plain;
    out.fast_payload = plain;
    if (!stamp_owner1) return;
    const uint64_t now = current_cross_process_monotonic_us();
    auto fast = rewrite_user_rpc_request_owner1_observe_trace(head, body, hops, me.peer_id, now,
                                                              UserRpcPathKind::Fast);
    std::expected<Bytes, P2pError> slow =
        fast ? rewrite_user_rpc_request_owner1_observe_trace(head, body, hops, me.peer_id, now,
                                                             UserRpcPathKind::Slow)
             : std::unexpected(fast.error());
    if (!slow) {
      VARNOK_WARN(kLogTarget, "User rpc owner1 request observe update failed; forwarding without trace: "
                  "from_node={} logical_target={} msg_id={} task_id={} err={}",
                  from, target.peer_id, head.msg_id, head.task_id, slow.error().debug());
      return;
    }
    out.fast_payload = std::move(*fast);
    out.transport_payload = std::move(*slow);
  };

  const bool user_rpc = head.msg_id == msg_id::UserRpcReq || head.msg_id == msg_id::UserRpcResp;
  PreparedRelaySend out;
  out.from_node = from;
  out.msg_id = head.msg_id;
  out.task_id = head.task_id;
  out.fast_path_first = user_rpc;
  if (snap->is_any_send_ready(target)) {
    auto rewritten = rewrite_remaining_hops(item.wire, 0);
    if (!rewritten) {
      VARNOK_ERROR(kLogTarget, "Dropping relay-forward frame: rewrite remaining_hops failed: from_node={}, "
                   "msg_id={}, task_id={}, err={}",
                   from, head.msg_id, head.task_id, rewritten.error().debug());
      return std::nullopt;
    }
    if (head.msg_id == msg_id::UserRpcResp) {
      auto stamped = stamp_user_rpc_response_owner1_trace(
          head, body, item.local_observe.frame_recv_done_ts_us, me.peer_id);
      if (!stamped)
        VARNOK_WARN(kLogTarget, "User rpc owner1 observe update failed; forwarding without trace: from_node={} "
                    "logical_target={} msg_id={} task_id={} err={}",
                    from, target.peer_id, head.msg_id, head.task_id, stamped.error().debug());
      out.transport_payload = stamped ? std::move(*stamped) : std::move(*rewritten);
      out.fast_payload = out.transport_payload;
    } else {
      stamp_request(*rewritten, 0, out);
    }
    out.to = target.peer_id;
    out.is_forward = false;
    out.lane = snap->is_send_ready_intra_effective(target) ? P2pLane::IntraMachine : P2pLane::Direct;
    out.hop = target;
    out.remaining_hops = 0;
  } else {
    if (r.remaining_hops == 1) {
      VARNOK_ERROR(kLogTarget, "Dropping relay-forward frame: no remaining hop budget for next relay: from_node={}, "
                   "logical_source={}, logical_target={}, msg_id={}, task_id={}, remaining_hops={}",
                   from, source.peer_id, target.peer_id, head.msg_id, head.task_id, r.remaining_hops);
      return std::nullopt;
    }
    const uint8_t budget = r.remaining_hops - 1;
    auto next = pick_next_relay_hop(*snap, me, target, budget);
    if (!next) {
      VARNOK_ERROR(kLogTarget, "Dropping relay-forward frame: no next relay hop found: from_node={}, "
                   "logical_target={}, msg_id={}, task_id={}, remaining_hops={}",
                   from, target.peer_id, head.msg_id, head.task_id, r.remaining_hops);
      return std::nullopt;
    }
    auto lane = lane_for_hop_send(*snap, *next);
    if (!lane) {
      VARNOK_ERROR(kLogTarget, "Dropping relay-forward frame: next hop not send-ready: from_node={}, next_hop={}, "
                   "msg_id={}, task_id={}, err={}",
                   from, next->peer_id, head.msg_id, head.task_id, lane.error().debug());
      return std::nullopt;
    }
    auto rewritten = rewrite_remaining_hops(item.wire, budget);
    if (!rewritten) {
      VARNOK_ERROR(kLogTarget, "Dropping relay-forward frame: rewrite remaining_hops failed: from_node={}, "
                   "msg_id={}, task_id={}, err={}",
                   from, head.msg_id, head.task_id, rewritten.error().debug());
      return std::nullopt;
    }
    stamp_request(*rewritten, budget, out);
    out.to = next->peer_id;
    out.is_forward = true;
    out.lane = *lane;
    out.hop = *next;
    out.remaining_hops = budget;
  }
  out.epoch = snap->transfer_backend_epoch(out.hop);
  out.transfer_rpc_ready = snap->is_transfer_rpc_ready(out.hop);
  return out;
}

Task<void> P2pModule::execute_prepared_relay_send(PreparedRelaySend send) {
  if (send.fast_path_first) {
    FastPathOffer offer1{
        send.epoch, send.from_node, send.hop, send.to, send.task_id,
        send.fast_payload.size(), std::move(send.fast_payload), send.msg_id,
        RpcTransportPolicy::AllowTransferRpcFastPath, send.lane, send.transfer_rpc_ready, false,
        send.remaining_hops};
    auto sent = co_await try_send_user_rpc_fast_path(std::move(offer1));
    if (sent) co_return;
  }
  const char* what = send.is_forward ? "Relay forward" : "Relay deliver";
  const char* dest = send.is_forward ? "next_hop" : "logical_target";
  auto transport = try_transport_handle();
  if (!transport) {
    VARNOK_ERROR(kLogTarget, "{} send skipped: transport handle not ready: from_node={}, {}={}, msg_id={}, "
                 "task_id={}, err={}",
                 what, send.from_node, dest, send.to, send.msg_id, send.task_id,
                 transport.error().debug());
    co_return;
  }
  auto r = co_await (*transport)->send_data_buf(SendBuf::from_bytes(std::move(send.transport_payload)),
                                               send.to, send.task_id, send.msg_id, send.lane);
  if (!r)
    VARNOK_ERROR(kLogTarget, "{} send failed (dropping): from_node={}, {}={}, msg_id={}, task_id={}, err={}", what,
                 send.from_node, dest, send.to, send.msg_id, send.task_id, r.error().debug());
}

// ---- relay capability handlers -------------------------------------------------------------------

void P2pModule::install_relay_caps_rpc_handlers() {
  regist_dispatch_raw(msg_id::RelayCapsQuery,
                      [](const std::string& from, P2pModule& m, const MsgPackHeadMeta& head,
                         const Bytes& body, RpcTransportPolicy, InboundLocalObserve) {
                        return m.handle_relay_caps_query(from, head, body);
                      });
  regist_dispatch_raw(msg_id::RelayCapsQueryResp,
                      [](const std::string&, P2pModule& m, const MsgPackHeadMeta& head,
                         const Bytes& body, RpcTransportPolicy, InboundLocalObserve) {
                        return m.handle_relay_caps_resp(head, body);
                      });
}

std::expected<void, P2pError> P2pModule::handle_relay_caps_query(const std::string& from,
                                                                 const MsgPackHeadMeta& head,
                                                                 const Bytes& body) {
  auto parts = decode_wire_body(head, body);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (!parts->serialize_part.empty())
    return std::unexpected(P2pError::invalid_message("relay caps query typed part must be empty"));
  auto snap = tier_snapshot();
  auto resp = build_relay_caps_response_from_snapshot(*snap, std::chrono::seconds(120));
  const auto& me = snap->self_peer_gen;
  auto buf = encode_wire_message_buf(
      msg_id::RelayCapsQueryResp, head.task_id,
      MsgPackRelay{me.peer_id, me.node_start_time, head.relay.logical_source_peer_id,
                   head.relay.logical_source_node_start_time, 0},
      WireMessageBody{Bytes::from_vector(varnok_davad_contract::codec::encode(resp)), {}});
  if (!buf) return std::unexpected(std::move(buf.error()));
  auto g = snap->peer_gen(from);
  if (!g) return std::unexpected(P2pError{P2pError::NodeNotFound{from}});
  auto lane = lane_for_hop_send(*snap, *g);
  if (!lane) return std::unexpected(P2pError{P2pError::NoConnectionReady{from}});
  auto transport = try_transport_handle();
  if (!transport) return std::unexpected(std::move(transport.error()));
  view()->spawn("relay_caps_query_resp_send",
                [](std::shared_ptr<TransportHandle> t, std::string to, SendBuf frame,
                   uint64_t task_id, P2pLane lane) -> Task<void> {
                  auto r = co_await t->send_async(to, std::move(frame), msg_id::RelayCapsQueryResp,
                                                  task_id, TransportSendKind::Control, lane);
                  if (!r)
                    VARNOK_WARN(kLogTarget, "RelayCapsQuery response send failed: target={} lane={} task_id={} "
                                "err={}",
                                to, lane_name(lane), task_id, r.error().debug());
                }(*transport, from, std::move(*buf), head.task_id, *lane));
  return {};
}

std::expected<void, P2pError> P2pModule::handle_relay_caps_resp(const MsgPackHeadMeta& head,
                                                                const Bytes& body) {
  auto parts = decode_wire_body(head, body);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto resp = varnok_davad_contract::codec::decode<RelayCapsQueryResp>(parts->serialize_part.span());
  if (!resp) return std::unexpected(P2pError::invalid_message(fmt::format("{}", resp.error())));
  auto* cell = relay_caps_worker_tx_.get();
  if (!cell) return {};
  auto tx = *cell;
  auto r = tx.try_send(relay_caps_msg::QueryResp{std::move(*resp), head.task_id});
  if (!r)
    VARNOK_WARN(kLogTarget, "relay caps worker send skipped: context=p2p_module:relay_caps_attempt_ok err={}",
                r.error().kind == vf::TrySendError<RelayCapsWorkerMsg>::Kind::Full ? "Full" : "Closed");
  return {};
}

// ---- transfer-RPC fast path ----------------------------------------------------------------------

void TransferRpcFastPathInboundDispatch::push(TransferRpcFastPathInbound m) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(m));
  }
  notify_.notify_one();
}

std::optional<TransferRpcFastPathInbound> TransferRpcFastPathInboundDispatch::try_pop() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  auto m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

Task<void> TransferRpcFastPathInboundDispatch::wait() { return notify_.notified(); }

Task<std::optional<uint64_t>> P2pModule::try_send_user_rpc_fast_path(FastPathOffer o) {
  std::optional<UserRpcFastPathMetricKind> bypass;
  if (o.policy == RpcTransportPolicy::ForceTransport)
    bypass = UserRpcFastPathMetricKind::BypassTransportPolicy;
  else if (!o.transfer_rpc_ready)
    bypass = UserRpcFastPathMetricKind::BypassPeerNotReady;
  else if (!o.transfer_backend_epoch)
    bypass = UserRpcFastPathMetricKind::BypassBackendEpochMissing;
  const bool traced = should_trace_rpc_msg(o.msg_id);
  if (bypass) {
    if (o.record_user_rpc_metric) try_record_user_rpc_fast_path_metric(o.msg_id, *bypass, o.metric_bytes);
    if (traced) {
      static constexpr const char* kNames[] = {"BypassTransportPolicy", "BypassLaneNotDirect",
                                               "BypassRemainingHops", "BypassPeerNotReady",
                                               "BypassBackendEpochMissing"};
      VARNOK_INFO(kLogTarget, "p2p direct rpc fast path bypassed; transport send required: self={} to={} "
                  "msg_id={} task_id={} reason={} transport_policy={} lane={} remaining_hops={} "
                  "transfer_rpc_ready={} transfer_backend_epoch={}",
                  o.self_label, o.to, o.msg_id, o.task_id, kNames[static_cast<size_t>(*bypass)],
                  policy_name(o.policy), lane_name(o.lane), o.remaining_hops, o.transfer_rpc_ready,
                  o.transfer_backend_epoch ? fmt::format("Some({})", *o.transfer_backend_epoch)
                                           : std::string("None"));
    }
    co_return std::nullopt;
  }
  if (!o.wire) co_return std::nullopt;
  auto* fp = rpc_fast_path_.get();
  if (!fp) co_return std::nullopt;
  const uint64_t epoch = *o.transfer_backend_epoch;
  const size_t wire_len = o.wire->size();
  auto result = co_await (*fp)->try_send_wire_direct(o.target, epoch, std::move(*o.wire));
  auto report_if_still_ready = [&](std::string reason) {
    auto snap = tier_snapshot();
    if (snap->is_transfer_rpc_ready(o.target))
      emit_tier_event_best_effort(tier_event::TransferRpcPeerLost{
          o.target, snap->transfer_backend_epoch(o.target), std::move(reason)});
  };
  if (result && *result) {
    if (traced)
      VARNOK_INFO(kLogTarget, "p2p direct rpc fast path used: self={} to={} msg_id={} task_id={}",
                  self_id(), o.target.peer_id, o.msg_id, o.task_id);
    try_record_rpc_transport_tx(o.target.peer_id, wire_len);
    co_return epoch;
  }
  if (result) {
    if (o.record_user_rpc_metric)
      try_record_user_rpc_fast_path_metric(o.msg_id, UserRpcFastPathMetricKind::FallbackSendNotReady,
                                           o.metric_bytes);
    if (traced)
      VARNOK_INFO(kLogTarget, "p2p direct rpc fast path not ready; transport fallback: self={} to={} msg_id={} "
                  "task_id={}",
                  self_id(), o.target.peer_id, o.msg_id, o.task_id);
    report_if_still_ready("transfer rpc fast path returned not ready during direct send");
    co_return std::nullopt;
  }
  if (traced)
    VARNOK_WARN(kLogTarget, "p2p direct rpc fast path error; transport fallback: self={} to={} msg_id={} "
                "task_id={} err={}",
                self_id(), o.target.peer_id, o.msg_id, o.task_id, result.error());
  report_if_still_ready(fmt::format("transfer rpc fast path direct send failed: {}", result.error()));
  if (o.record_user_rpc_metric)
    try_record_user_rpc_fast_path_metric(o.msg_id, UserRpcFastPathMetricKind::FallbackSendError,
                                         o.metric_bytes);
  VARNOK_WARN(kLogTarget, "p2p direct rpc fast path send failed, fallback to transport peer={} msg_id={} "
              "task_id={} err={}",
              o.target.peer_id, o.msg_id, o.task_id, result.error());
  co_return std::nullopt;
}

std::expected<void, P2pError> P2pModule::maybe_start_rpc_fast_path_dispatch() {
  auto* fp = rpc_fast_path_.get();
  if (!fp || fast_path_dispatch_started_.load()) return {};
  auto dispatch = std::make_shared<TransferRpcFastPathInboundDispatch>();
  if (auto r = (*fp)->attach_inbound_dispatch(dispatch); !r)
    return std::unexpected(P2pError::other(r.error()));
  fast_path_dispatch_started_.store(true);
  view()->spawn("p2p_rpc_fast_path_dispatch", fast_path_dispatch_loop(std::move(dispatch)));
  return {};
}

Task<void> P2pModule::fast_path_dispatch_loop(
    std::shared_ptr<TransferRpcFastPathInboundDispatch> d) {
  std::weak_ptr<P2pModule> weak = weak_from_this();
  auto view_weak = *view_.get();
  const std::string self = self_id();
  std::optional<Task<void>> shutdown;
  if (auto v = view_weak.lock()) shutdown.emplace(v->wait_shutdown());
  else co_return;
  for (;;) {
    while (auto m = d->try_pop()) {
      auto module = weak.lock();
      if (!module) co_return;
      if (auto head = decode_head(m->frame.span());
          head && should_trace_rpc_msg(head->first.msg_id))
        VARNOK_DEBUG(kLogTarget, "p2p rpc fast path inbound dequeued: self={} from={} msg_id={} task_id={} "
                     "logical_source={} logical_target={}",
                     self, m->from_node, head->first.msg_id, head->first.task_id,
                     head->first.relay.logical_source_peer_id, head->first.relay.logical_target_peer_id);
      const uint64_t now = current_cross_process_monotonic_us();
      auto words = m->observe;
      for (size_t i = 3; i <= 6; ++i) words[i] = now;
      module->dispatch_with_local_observe(std::move(m->from_node), std::move(m->frame),
                                          RpcTransportPolicy::AllowTransferRpcFastPath,
                                          InboundLocalObserve::from_words(words));
    }
    auto woke = co_await (std::move(*shutdown) || d->wait());
    if (woke.index() == 0) co_return;
    auto v = view_weak.lock();
    if (!v) co_return;
    shutdown.emplace(v->wait_shutdown());
  }
}

}  // namespace communication_core
