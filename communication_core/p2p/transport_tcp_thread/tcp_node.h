// The TCP transport node: its reactor shards, the registry of connected lanes (one socket per lane
// and direction to each peer generation), the close loop that turns ended lanes into registry
// updates and lost-connection events, and the send path that packs a message into a triplet and
// queues it on one lane chosen round robin (control lanes for small messages, bulk lanes for large).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "communication_core/p2p/core/core_error.h"
#include "communication_core/p2p/core/wire.h"
#include "communication_core/p2p/transport_control/p2p_hello.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_reactor.h"
#include "varnok_framework/runtime.h"

namespace communication_core::p2p::tcp {

inline constexpr uint64_t kBulkThreshold = 65536;

// What the node needs of the module it serves.
class TcpNodeEnv {
 public:
  virtual ~TcpNodeEnv() = default;
  // This node's id and start time (its own member record).
  virtual PeerGen self() const = 0;
  // The start time of the peer's current generation in the member cache; nullopt when unknown.
  virtual std::optional<int64_t> member_start_time(std::string_view peer_id) const = 0;
  // Reports ConnLost(Direct) for the peer generation without waiting.
  virtual void emit_conn_lost(const PeerGen& peer) = 0;
  // Runs a task of the node on the library's runtime.
  virtual void spawn(std::string name, varnok_framework::Task<void> task) = 0;
  // Completes once shutdown has begun.
  virtual varnok_framework::Task<void> wait_shutdown() = 0;
  // The shutdown poller: false once shutdown has begun.
  virtual bool is_running() const = 0;
  // This node's hello, built afresh from its member record for each handshake.
  virtual P2pHello local_hello() const = 0;
  // Whether (peer id, start time) is a member generation the node knows.
  virtual bool known_generation(std::string_view peer_id, uint64_t start_time) const = 0;
  // `known_generation` in the form the handshakes take; valid while this env lives.
  KnownGenerationFn known_generation_fn() const {
    return [this](std::string_view peer_id, uint64_t start_time) { return known_generation(peer_id, start_time); };
  }
  // Reports ConnReady(Direct) for a peer generation whose lanes are all in; `incoming` when the
  // peer opened them.
  virtual void notify_peer_connected(const PeerGen& peer, bool incoming) = 0;
  // Records the address through which the peer generation was reached in the member cache.
  virtual varnok_framework::Task<std::expected<void, std::string>> set_peer_accessible_ip(
      std::string peer_id, std::string addr, int64_t start_time) = 0;
  // Publishes the listening port in this node's member record (writes only on a change).
  virtual varnok_framework::Task<std::expected<void, std::string>> publish_listening_port(uint16_t port) = 0;
};

struct TcpNodeOptions {
  std::string commit_id;  // the build's commit id, or "unknown"
  std::shared_ptr<TcpInboundSink> inbound;
  std::shared_ptr<TcpThreadMetrics> metrics;  // may be null
};

struct TcpLaneKey {
  ConnectionDirection direction;
  TcpLane lane;
  bool operator==(const TcpLaneKey&) const = default;
};

struct TcpLaneKeyHash {
  size_t operator()(const TcpLaneKey& k) const noexcept;
};

// One registered lane connection; closes it when the last holder lets go.
struct TcpConnectionState {
  TcpConnectionState(TcpConnection c, uint64_t uid) : conn(std::move(c)), conn_uid(uid) {}
  TcpConnectionState(const TcpConnectionState&) = delete;
  TcpConnectionState& operator=(const TcpConnectionState&) = delete;
  ~TcpConnectionState() { conn.close("Connection dropped by new connection replaced in connection map"); }

  TcpConnection conn;
  uint64_t conn_uid;
};

// A map split into independently locked shards; each operation holds one shard's lock only.
template <class K, class V, class H = std::hash<K>>
class ShardedMap {
 public:
  template <class F>
  decltype(auto) with(const K& key, F&& f) {
    Shard& s = shards_[H{}(key) % shards_.size()];
    std::lock_guard lock(s.mu);
    return f(s.map);
  }

 private:
  struct Shard {
    std::mutex mu;
    std::unordered_map<K, V, H> map;
  };
  std::array<Shard, 16> shards_;
};

using TcpRoundRobinMap = ShardedMap<std::string, std::shared_ptr<std::atomic<uint64_t>>>;

// The lane registry and round-robin positions, shared by the node and its close loop (which must
// not keep the node, and so its reactors, alive).
struct TcpSharedPart {
  ShardedMap<TcpLaneKey, std::shared_ptr<TcpConnectionState>, TcpLaneKeyHash> lanes;
  TcpRoundRobinMap control_rr;
  TcpRoundRobinMap bulk_rr;
  // Peer id -> (start time, address) through which that generation was last reached.
  ShardedMap<std::string, std::pair<int64_t, std::string>> preferred_addr;

  std::shared_ptr<TcpConnectionState> lane_state(const ConnectionDirection& direction, TcpLane lane);
  // Removes the entry under the key if `pred` holds for it; returns it.
  template <class Pred>
  std::shared_ptr<TcpConnectionState> remove_if(const TcpLaneKey& key, Pred pred) {
    return lanes.with(key, [&](auto& map) -> std::shared_ptr<TcpConnectionState> {
      auto it = map.find(key);
      if (it == map.end() || !pred(*it->second)) return nullptr;
      auto state = std::move(it->second);
      map.erase(it);
      return state;
    });
  }
  bool has_all_lanes_for_peer_gen(const ConnectionDirection& direction, const PeerGen& peer_gen);
  bool has_connected_pair_for_peer_gen(std::string_view local_id, const PeerGen& peer_gen);
  void forget_lane_rr(const std::string& peer_id);
};

class P2pTcpThreadNode {
 public:
  // Starts the reactor shards of the process tuning (waiting for each) and the close loop.
  static std::expected<std::shared_ptr<P2pTcpThreadNode>, std::string> create(std::shared_ptr<TcpNodeEnv> env,
                                                                              TcpNodeOptions options);

  const std::shared_ptr<TcpReactorHandle>& reactor_for_conn_uid(uint64_t conn_uid) const;
  uint64_t next_conn_uid() { return next_conn_uid_.fetch_add(1, std::memory_order_relaxed); }

  // Hands a connected non-blocking socket (handshake done) to its reactor and registers the lane.
  // Returns the connection uid. What the connect and accept paths run after their handshakes;
  // `close_ack` receives how the lane ended.
  varnok_framework::Task<std::expected<uint64_t, std::string>> hand_over_lane(
      TcpFd socket, ConnectionDirection direction, TcpLane lane, PeerGen peer_gen, std::string label,
      std::optional<varnok_framework::OneshotSender<TcpAck>> close_ack = std::nullopt);

  // Publishes a lane connection, closing the one it replaces.
  void register_lane(ConnectionDirection direction, TcpLane lane, uint64_t conn_uid, PeerGen peer_gen,
                     TcpConnectionSender sender, std::shared_ptr<TcpLaneCloser> closer);

  // Packs the message and queues it on a lane to the peer's current generation; never waits.
  std::expected<void, P2pError> enqueue_send_buf(std::string_view peer_id, const SendBuf& body);

  // Closes every lane of that generation, in both directions.
  void disconnect_peer_gen(const PeerGen& peer_gen);

  const std::shared_ptr<TcpSharedPart>& shared() const { return shared_; }
  const std::shared_ptr<TcpNodeEnv>& env() const { return env_; }

 private:
  P2pTcpThreadNode(std::shared_ptr<TcpNodeEnv> env, TcpNodeOptions options)
      : env_(std::move(env)), options_(std::move(options)) {}

  std::optional<TcpConnectionSender> find_sender(const ConnectionDirection& direction, TcpLane lane,
                                                 const PeerGen& peer_gen);

  std::shared_ptr<TcpNodeEnv> env_;
  TcpNodeOptions options_;
  std::vector<std::shared_ptr<TcpReactorHandle>> reactors_;
  std::shared_ptr<TcpSharedPart> shared_ = std::make_shared<TcpSharedPart>();
  std::atomic<uint64_t> next_conn_uid_{1};
};

}  // namespace communication_core::p2p::tcp
