#include "communication_core/p2p/transport_tcp_thread/tcp_node.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "varnok_util/log/log.h"
#include "communication_core/p2p/transport_control/triplet.h"

namespace communication_core::p2p::tcp {

using varnok_framework::Task;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

void on_close_event(TcpNodeEnv& env, TcpSharedPart& shared, TcpCloseEvent ev) {
  // Only the entry of the connection that ended; a newer one under the same key stays.
  shared.remove_if({ev.direction, ev.lane}, [&](const TcpConnectionState& s) { return s.conn_uid == ev.conn_uid; });
  if (!shared.has_connected_pair_for_peer_gen(ev.local_id, ev.peer_gen)) {
    shared.forget_lane_rr(ev.peer_gen.peer_id);
    env.emit_conn_lost(ev.peer_gen);
  }
  if (ev.error) VARNOK_WARN("communication_core::p2p::transport_tcp_thread", "TCP thread lane ended with error: label={}, err={}", ev.label, *ev.error);
  if (ev.ack) ev.ack->send(ev.error ? TcpAck(std::unexpected(*ev.error)) : TcpAck());
}

// Ends at shutdown or once every reactor (the close-event senders) has ended.
Task<void> tcp_close_loop(std::shared_ptr<TcpNodeEnv> env, std::shared_ptr<TcpSharedPart> shared,
                          varnok_framework::Receiver<TcpCloseEvent> rx) {
  for (;;) {
    auto next = co_await (env->wait_shutdown() || rx.recv());
    if (next.index() == 0) co_return;
    auto ev = std::get<1>(std::move(next));
    if (!ev) co_return;
    on_close_event(*env, *shared, std::move(*ev));
  }
}

uint64_t next_rr(TcpRoundRobinMap& map, std::string_view peer) {
  std::string key(peer);
  auto counter = map.with(key, [&](auto& m) {
    auto& slot = m[key];
    if (!slot) slot = std::make_shared<std::atomic<uint64_t>>(0);
    return slot;
  });
  return counter->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

size_t TcpLaneKeyHash::operator()(const TcpLaneKey& k) const noexcept {
  const size_t h = std::hash<std::string_view>{}(k.direction.from);
  return (h * 31 + std::hash<std::string_view>{}(k.direction.to)) * 31 + to_u8(k.lane);
}

std::expected<std::shared_ptr<P2pTcpThreadNode>, std::string> P2pTcpThreadNode::create(
    std::shared_ptr<TcpNodeEnv> env, TcpNodeOptions options) {
  const size_t shards = resolve_tcp_reactor_shard_count();
  const size_t chunk = resolve_tcp_chunk_data_bytes();
  VARNOK_INFO("communication_core::p2p::transport_tcp_thread",
      "tcp_thread configured topology: reactor_shards={} control_lanes={} bulk_lanes={} chunk_data_bytes={} "
      "chunk_data_bytes_env={}",
      shards, resolve_tcp_control_lane_count(), resolve_tcp_bulk_lane_count(), chunk, kChunkDataBytesEnv);
  std::shared_ptr<P2pTcpThreadNode> node(new P2pTcpThreadNode(env, std::move(options)));
  auto [close_tx, close_rx] = varnok_framework::mpsc_unbounded<TcpCloseEvent>();
  for (size_t i = 0; i < shards; ++i) {
    auto reactor = spawn_tcp_reactor(i, {.wait_mode = resolve_tcp_reactor_wait_mode(),
                                         .chunk_data_bytes = chunk,
                                         .inbound = node->options_.inbound,
                                         .metrics = node->options_.metrics,
                                         .close_tx = close_tx,
                                         .is_running = [env] { return env->is_running(); }});
    // Reactors already started end when their handles go with the node.
    if (!reactor) return std::unexpected(fmt::format("tcp_thread reactor spawn failed: {}", reactor.error()));
    node->reactors_.push_back(std::move(*reactor));
  }
  // The close channel closes once every reactor has ended.
  env->spawn("tcp_thread_p2p_close_loop", tcp_close_loop(env, node->shared_, std::move(close_rx)));
  return node;
}

const std::shared_ptr<TcpReactorHandle>& P2pTcpThreadNode::reactor_for_conn_uid(uint64_t conn_uid) const {
  return reactors_[conn_uid % reactors_.size()];
}

Task<std::expected<uint64_t, std::string>> P2pTcpThreadNode::hand_over_lane(
    TcpFd socket, ConnectionDirection direction, TcpLane lane, PeerGen peer_gen, std::string label,
    std::optional<varnok_framework::OneshotSender<TcpAck>> close_ack) {
  const uint64_t uid = next_conn_uid();
  const auto& reactor = reactor_for_conn_uid(uid);
  auto queue = TcpSendQueue::create();
  auto ready_queued = std::make_shared<std::atomic<bool>>(false);
  auto writer = std::make_shared<TcpLaneWriter>();
  auto [ack_tx, ack_rx] = varnok_framework::oneshot<TcpAck>();
  const std::string local_id = env_->self().peer_id;
  std::string peer = direction.from == local_id ? direction.to : direction.from;
  auto sent = reactor->send_cmd(TcpAddConnection{
      .socket = std::move(socket),
      .conn_uid = uid,
      .lane = lane,
      .queue = queue,
      .ready_queued = ready_queued,
      .writer = writer,
      .direction = direction,
      .peer = std::move(peer),
      .label = std::move(label),
      .peer_gen = peer_gen,
      .local_id = local_id,
      .close_ack = std::move(close_ack),
      .ack = std::move(ack_tx)});
  if (!sent) co_return std::unexpected(sent.error());
  auto ack = co_await ack_rx.recv();
  if (!ack) co_return std::unexpected(fmt::format("tcp reactor dropped add_connection ack: conn_uid={}", uid));
  if (!*ack) co_return std::unexpected(ack->error());
  auto closer = std::make_shared<TcpLaneCloser>(TcpLaneCloser{queue, reactor, uid});
  register_lane(std::move(direction), lane, uid, std::move(peer_gen),
                TcpConnectionSender{queue, ready_queued, reactor, uid, std::move(writer)}, std::move(closer));
  co_return uid;
}

void P2pTcpThreadNode::register_lane(ConnectionDirection direction, TcpLane lane, uint64_t conn_uid,
                                     PeerGen peer_gen, TcpConnectionSender sender,
                                     std::shared_ptr<TcpLaneCloser> closer) {
  TcpLaneKey key{std::move(direction), lane};
  auto replaced = shared_->remove_if(key, [](const TcpConnectionState&) { return true; });
  if (replaced) replaced->conn.close("tcp lane superseded by a newer connection");
  auto state = std::make_shared<TcpConnectionState>(
      TcpConnection{std::move(peer_gen), std::move(sender), std::move(closer)}, conn_uid);
  shared_->lanes.with(key, [&](auto& map) { map.insert_or_assign(key, std::move(state)); });
}

std::shared_ptr<TcpConnectionState> TcpSharedPart::lane_state(const ConnectionDirection& direction,
                                                             TcpLane lane) {
  TcpLaneKey key{direction, lane};
  return lanes.with(key, [&](auto& map) -> std::shared_ptr<TcpConnectionState> {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  });
}

bool TcpSharedPart::has_all_lanes_for_peer_gen(const ConnectionDirection& direction, const PeerGen& peer_gen) {
  for (TcpLane lane : all_lanes()) {
    auto state = lane_state(direction, lane);
    if (!state || state->conn.peer_gen != peer_gen) return false;
  }
  return true;
}

bool TcpSharedPart::has_connected_pair_for_peer_gen(std::string_view local_id, const PeerGen& peer_gen) {
  return has_all_lanes_for_peer_gen({std::string(local_id), peer_gen.peer_id}, peer_gen) ||
         has_all_lanes_for_peer_gen({peer_gen.peer_id, std::string(local_id)}, peer_gen);
}

void TcpSharedPart::forget_lane_rr(const std::string& peer_id) {
  control_rr.with(peer_id, [&](auto& map) { map.erase(peer_id); });
  bulk_rr.with(peer_id, [&](auto& map) { map.erase(peer_id); });
}

std::optional<TcpConnectionSender> P2pTcpThreadNode::find_sender(const ConnectionDirection& direction,
                                                                 TcpLane lane, const PeerGen& peer_gen) {
  auto state = shared_->lane_state(direction, lane);
  if (!state || state->conn.peer_gen != peer_gen) return std::nullopt;
  return state->conn.sender;
}

std::expected<void, P2pError> P2pTcpThreadNode::enqueue_send_buf(std::string_view peer_id, const SendBuf& body) {
  const PeerGen self = env_->self();
  auto triplet = pack_triplet_buf(TransportHead{self.peer_id, options_.commit_id}, body, self.node_start_time);
  if (!triplet) return std::unexpected(triplet.error());
  const uint64_t total = triplet->total_len();
  if (total > kU32Max) {
    return std::unexpected(P2pError::SendFailed{fmt::format("tcp message too large: len={} (u32 max {})", total, kU32Max)});
  }
  const bool small = total < kBulkThreshold;
  const auto lanes = small ? control_lanes() : bulk_lanes();
  const uint64_t n = next_rr(small ? shared_->control_rr : shared_->bulk_rr, peer_id);
  const TcpLane lane = lanes[n % lanes.size()];

  const std::optional<int64_t> start = env_->member_start_time(peer_id);
  if (!start) return std::unexpected(P2pError::NodeNotConnected{std::string(peer_id)});
  const PeerGen current{std::string(peer_id), *start};
  auto sender = find_sender({self.peer_id, current.peer_id}, lane, current);
  if (!sender) sender = find_sender({current.peer_id, self.peer_id}, lane, current);
  if (!sender) return std::unexpected(P2pError::NodeNotConnected{std::string(peer_id)});

  auto queued = sender->enqueue(TcpSendItem{.parts = triplet->parts(), .total_len = total, .enqueued_at = TcpClock::now()});
  if (!queued) {
    return std::unexpected(P2pError::SendFailed{fmt::format("tcp thread sender send failed: {}", queued.error())});
  }
  return {};
}

void P2pTcpThreadNode::disconnect_peer_gen(const PeerGen& peer_gen) {
  const std::string local = env_->self().peer_id;
  std::vector<std::shared_ptr<TcpConnectionState>> removed;
  for (const ConnectionDirection& direction :
       {ConnectionDirection{local, peer_gen.peer_id}, ConnectionDirection{peer_gen.peer_id, local}}) {
    for (TcpLane lane : all_lanes()) {
      auto state = shared_->remove_if({direction, lane},
                                      [&](const TcpConnectionState& s) { return s.conn.peer_gen == peer_gen; });
      if (state) removed.push_back(std::move(state));
    }
  }
  for (const auto& state : removed) state->conn.close("tcp_thread disconnect_peer_gen");
}

}  // namespace communication_core::p2p::tcp
