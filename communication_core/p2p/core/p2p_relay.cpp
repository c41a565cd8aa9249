// RelayForwarder: relay forwarding and the relay capability handlers.
#include "communication_core/p2p/core/p2p_relay.h"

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

struct RelayForwarder::Shard {
  explicit Shard(vf::UnboundedSender<Item> sender) : tx(std::move(sender)) {}
  vf::UnboundedSender<Item> tx;
  std::atomic<size_t> queued{0};
  std::atomic<int64_t> last_drop_warn_ns{INT64_MIN};
};

struct RelayForwarder::PreparedSend {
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

void RelayForwarder::maybe_start_workers() {
  if (shards_.get()) return;
  std::vector<std::shared_ptr<Shard>> shards;
  auto v = module_.view();
  for (size_t i = 0; i < kRelayForwardShards; ++i) {
    auto [tx, rx] = vf::mpsc_unbounded<Item>();
    auto shard = std::make_shared<Shard>(std::move(tx));
    v->spawn(fmt::format("p2p_relay_forward_async_{}", i),
             worker_loop(module_.weak_from_this(), shard, std::move(rx)));
    shards.push_back(std::move(shard));
  }
  if (!shards_.set(std::move(shards))) vf::panic("relay_forward_handle set twice");
}

void RelayForwarder::enqueue(Item item, const MsgPackHeadMeta& head) {
  auto* shards = shards_.get();
  if (!shards) {
    VARNOK_ERROR(kLogTarget, "Failed to enqueue relay-forward frame: logical_source={}, logical_target={}, "
                 "msg_id={}, task_id={}, err={}",
                 head.relay.logical_source_peer_id, head.relay.logical_target_peer_id, head.msg_id,
                 head.task_id, P2pError::other("relay_forward_handle not ready").debug());
    return;
  }
  auto& shard = *(*shards)[calculate_hash_str(head.relay.logical_target_peer_id) % shards->size()];
  // A relay that cannot keep up drops frames rather than growing without bound.
  if (shard.queued.load(std::memory_order_relaxed) >= kQueueHighWater) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = shard.last_drop_warn_ns.load(std::memory_order_relaxed);
    if (now - last >= std::chrono::nanoseconds(30s).count() &&
        shard.last_drop_warn_ns.compare_exchange_strong(last, now))
      VARNOK_WARN(kLogTarget, "relay forward queue full, dropping frames: logical_target={}, msg_id={}, "
                  "high_water={}",
                  head.relay.logical_target_peer_id, head.msg_id, kQueueHighWater);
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

Task<void> RelayForwarder::worker_loop(std::weak_ptr<P2pModule> weak, std::shared_ptr<Shard> shard,
                                       vf::Receiver<Item> rx) {
  std::weak_ptr<P2pModuleViewTrait> view_weak;
  if (auto module = weak.lock()) view_weak = module->view();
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
      // The module stays alive while its frame is sent.
      auto module = weak.lock();
      if (!module) co_return;
      auto& relay = module->relay_;
      if (auto prepared = relay.prepare(*item)) co_await relay.execute(std::move(*prepared));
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

std::expected<Bytes, P2pError> RelayForwarder::rewrite_user_rpc_request_owner1_observe_trace(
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
std::expected<Bytes, P2pError> RelayForwarder::stamp_user_rpc_response_owner1_trace(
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

std::optional<RelayForwarder::PreparedSend> RelayForwarder::prepare(const Item& item) {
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
    auto snap = module_.tier_snapshot();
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
  auto snap = module_.tier_snapshot();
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
  auto stamp_request = [&](const Bytes& plain, uint8_t hops, PreparedSend& out) {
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
  PreparedSend out;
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

Task<void> RelayForwarder::execute(PreparedSend send) {
  if (send.fast_path_first) {
    RpcFastPath::Offer offer{.transfer_backend_epoch = send.epoch,
                             .self_label = send.from_node,
                             .target = send.hop,
                             .to = send.to,
                             .task_id = send.task_id,
                             .metric_bytes = send.fast_payload.size(),
                             .wire = std::move(send.fast_payload),
                             .msg_id = send.msg_id,
                             .policy = RpcTransportPolicy::AllowTransferRpcFastPath,
                             .lane = send.lane,
                             .transfer_rpc_ready = send.transfer_rpc_ready,
                             .record_user_rpc_metric = false,
                             .remaining_hops = send.remaining_hops};
    auto sent = co_await module_.fast_path_.try_send(std::move(offer));
    if (sent) co_return;
  }
  const char* what = send.is_forward ? "Relay forward" : "Relay deliver";
  const char* dest = send.is_forward ? "next_hop" : "logical_target";
  auto transport = module_.try_transport_handle();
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

void RelayForwarder::attach_caps_worker(vf::Sender<RelayCapsWorkerMsg> tx) {
  if (!caps_worker_tx_.set(std::move(tx))) vf::panic("relay_caps_worker_tx set twice");
}

Task<void> RelayForwarder::stop_caps_worker() {
  auto* cell = caps_worker_tx_.get();
  if (!cell) co_return;
  auto tx = *cell;
  RelayCapsWorkerMsg stop{relay_caps_msg::Cmd{relay_caps_cmd::ShutdownWorker{}}};
  co_await tx.send(std::move(stop));
}

void RelayForwarder::install_caps_handlers() {
  module_.regist_dispatch_raw(msg_id::RelayCapsQuery,
                              [](const std::string& from, P2pModule& m, const MsgPackHeadMeta& head,
                                 const Bytes& body, RpcTransportPolicy, InboundLocalObserve) {
                                return m.relay_.handle_caps_query(from, head, body);
                              });
  module_.regist_dispatch_raw(msg_id::RelayCapsQueryResp,
                              [](const std::string&, P2pModule& m, const MsgPackHeadMeta& head,
                                 const Bytes& body, RpcTransportPolicy, InboundLocalObserve) {
                                return m.relay_.handle_caps_resp(head, body);
                              });
}

std::expected<void, P2pError> RelayForwarder::handle_caps_query(const std::string& from,
                                                                const MsgPackHeadMeta& head, const Bytes& body) {
  auto parts = decode_wire_body(head, body);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (!parts->serialize_part.empty())
    return std::unexpected(P2pError::invalid_message("relay caps query typed part must be empty"));
  auto snap = module_.tier_snapshot();
  auto resp = build_relay_caps_response_from_snapshot(*snap, std::chrono::seconds(120));
  const auto& me = snap->self_peer_gen;
  auto buf = encode_wire_message_buf(
      msg_id::RelayCapsQueryResp, head.task_id,
      relay_head(me, {head.relay.logical_source_peer_id, head.relay.logical_source_node_start_time}, 0),
      WireMessageBody{Bytes::from_vector(varnok_davad_contract::codec::encode(resp)), {}});
  if (!buf) return std::unexpected(std::move(buf.error()));
  auto g = snap->peer_gen(from);
  if (!g) return std::unexpected(P2pError{P2pError::NodeNotFound{from}});
  auto lane = lane_for_hop_send(*snap, *g);
  if (!lane) return std::unexpected(P2pError{P2pError::NoConnectionReady{from}});
  auto transport = module_.try_transport_handle();
  if (!transport) return std::unexpected(std::move(transport.error()));
  module_.view()->spawn("relay_caps_query_resp_send",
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

std::expected<void, P2pError> RelayForwarder::handle_caps_resp(const MsgPackHeadMeta& head, const Bytes& body) {
  auto parts = decode_wire_body(head, body);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto resp = varnok_davad_contract::codec::decode<RelayCapsQueryResp>(parts->serialize_part.span());
  if (!resp) return std::unexpected(P2pError::invalid_message(fmt::format("{}", resp.error())));
  auto* cell = caps_worker_tx_.get();
  if (!cell) return {};
  auto tx = *cell;
  auto r = tx.try_send(relay_caps_msg::QueryResp{std::move(*resp), head.task_id});
  if (!r)
    VARNOK_WARN(kLogTarget, "relay caps worker send skipped: context=p2p_module:relay_caps_attempt_ok err={}",
                r.error().kind == vf::TrySendError<RelayCapsWorkerMsg>::Kind::Full ? "Full" : "Closed");
  return {};
}

}  // namespace communication_core
