// In-process fakes of the node core's neighbours: a routing snapshot builder, a membership, a
// framework view and a transport that hands frames straight to the destination module.
#pragma once

#include "communication_core/p2p/core/p2p_module.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/sync.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace communication_core::testing {

struct FakePeer {
  PeerGen gen;
  bool intra = false, direct = false, relay = false;
  std::optional<ShareGroupOwnerRef> share_group;
  std::optional<uint64_t> epoch;
  bool fast_ready = false;
};

// Describes one node's routing state; `build` makes the real snapshot the tier manager would
// publish for it.
struct FakeSnapshot {
  PeerGen self;
  std::map<std::string, FakePeer, std::less<>> peers;
  TransferLinkGraph graph;  // other nodes' direct links

  TierSnapshot build() const {
    TierSnapshot s;
    s.self_peer_gen = self;
    for (auto& [id, p] : peers) {
      s.peers[id] = TierPeerView{p.gen, p.intra, p.direct, p.epoch,
                                 p.fast_ready ? p.epoch : std::nullopt, p.share_group, p.relay};
      if (p.relay) s.relay_set_snapshot.push_back(p.gen);
    }
    s.direct_graph = graph;
    return s;
  }
};

class FakeClusterManager : public ClusterManager {
 public:
  FakeClusterManager()
      : events_(varnok_framework::broadcast<ClusterEvent>(8).first),
        rdma_(varnok_framework::watch<MemberRdmaResolvedConfig>({}).first) {}
  ClusterMember self;
  // The member list is read by transport threads while a test changes it.
  void set_members(std::vector<ClusterMember> members) {
    std::lock_guard lock(mu_);
    members_ = std::move(members);
  }
  void add_member(ClusterMember member) {
    std::lock_guard lock(mu_);
    members_.push_back(std::move(member));
  }
  ClusterMember get_self_info() const override { return self; }
  std::vector<ClusterMember> get_members() const override {
    std::lock_guard lock(mu_);
    return members_;
  }
  std::optional<ClusterMember> get_member_info_cached(std::string_view id) const override {
    ++member_lookups;
    std::lock_guard lock(mu_);
    for (const auto& m : members_)
      if (m.id == id) return m;
    return std::nullopt;
  }
  varnok_framework::BroadcastReceiver<ClusterEvent> listen() override {
    return events_.subscribe();
  }
  MemberRdmaResolvedConfig current_self_rdma_resolved_config() const override {
    return rdma_.borrow();
  }
  varnok_framework::WatchReceiver<MemberRdmaResolvedConfig> watch_self_rdma_resolved_config()
      override {
    return rdma_.subscribe();
  }
  std::shared_ptr<ObserveHandle> observe_handle() const override { return observe; }
  std::shared_ptr<LocalIpcByteCounters> local_ipc_byte_counters() const override { return nullptr; }

  void publish(ClusterEvent ev) { events_.send(std::move(ev)); }
  void set_rdma(MemberRdmaResolvedConfig c) { rdma_.send(std::move(c)); }
  std::shared_ptr<ObserveHandle> observe;
  mutable std::atomic<int> member_lookups{0};  // calls of get_member_info_cached

 private:
  mutable std::mutex mu_;
  std::vector<ClusterMember> members_;
  varnok_framework::BroadcastSender<ClusterEvent> events_;
  varnok_framework::WatchSender<MemberRdmaResolvedConfig> rdma_;
};

class FakeView : public P2pModuleViewTrait {
 public:
  explicit FakeView(std::shared_ptr<ClusterManager> cm) : cm_(std::move(cm)) {}
  std::shared_ptr<ClusterManager> cluster_manager() override { return cm_; }
  void spawn(std::string, Task<void> task) override {
    std::lock_guard lock(mu_);
    handles_.push_back(varnok_framework::Runtime::current()
                           ? varnok_framework::spawn(std::move(task))
                           : rt->spawn(std::move(task)));
  }
  Task<void> wait_shutdown() override {
    while (!down_.load()) co_await shutdown_.notified();
  }
  void begin_shutdown() {
    down_.store(true);
    shutdown_.notify_waiters();
  }
  varnok_framework::Runtime* rt = nullptr;

 private:
  std::shared_ptr<ClusterManager> cm_;
  std::atomic<bool> down_{false};
  varnok_framework::Notify shutdown_;
  std::mutex mu_;
  std::vector<varnok_framework::JoinHandle<void>> handles_;
};

class FakeNetwork;

// Serves both lanes; never sends without waiting, so nothing reaches the fallback queue.
class FakeTransport : public p2p::TransportSendEndpoint {
 public:
  FakeTransport(FakeNetwork& net, std::string self) : net_(net), self_(std::move(self)) {}
  Task<std::expected<void, P2pError>> send_buf_async(std::string to, uint64_t, uint32_t,
                                                     SendBuf frame) override;
  bool supports_nonblocking_send() const override { return false; }
  p2p::NonblockingSendOutcome try_send_buf_nonblocking(std::string_view, uint64_t, uint32_t,
                                                       SendBuf buf) override {
    return p2p::SendNotTaken{std::move(buf)};
  }

 private:
  FakeNetwork& net_;
  std::string self_;
};

class FakeNetwork {
 public:
  std::map<std::string, std::weak_ptr<P2pModule>> nodes;
  std::set<std::pair<std::string, std::string>> broken;  // (from, to) sends that fail
  std::atomic<int> sends{0};

  // What a transport does with a received frame.
  void deliver(const std::string& from, const std::string& to, Bytes frame) {
    auto it = nodes.find(to);
    if (it == nodes.end()) return;
    auto m = it->second.lock();
    if (!m) return;
    auto head = decode_head(frame.span());
    if (!head) return;
    if (m->is_matched_pending_response_head(head->first, from)) {
      auto len = head->second;
      (void)m->complete_pending_call_observed(
          from, WireIncomingMessage{head->first, head->first.relay.logical_source_peer_id,
                                    frame.slice(len, frame.size() - len), {}});
      return;
    }
    m->dispatch_with_local_observe(from, std::move(frame), RpcTransportPolicy::ForceTransport, {});
  }
};

inline Task<std::expected<void, P2pError>> FakeTransport::send_buf_async(std::string to, uint64_t,
                                                                         uint32_t, SendBuf frame) {
  net_.sends.fetch_add(1);
  if (net_.broken.contains({self_, to}))
    co_return std::unexpected(P2pError{P2pError::SendFailed{"broken link"}});
  net_.deliver(self_, to, frame.to_bytes());
  co_return std::expected<void, P2pError>{};
}

inline std::shared_ptr<TransportHandle> make_fake_transport_handle(FakeNetwork& net,
                                                                  std::string self) {
  auto ep = std::make_shared<FakeTransport>(net, std::move(self));
  auto queue = varnok_framework::mpsc_bounded<p2p::TransportSendLoopMsg>(1);
  return std::make_shared<TransportHandle>(ep, ep, std::move(queue.first));
}

class FakeStartup : public P2pStartupServices {
 public:
  FakeStartup(std::shared_ptr<TierSnapshotStore> store, std::shared_ptr<TransportHandle> t)
      : store_(std::move(store)), transport_(std::move(t)) {}
  std::shared_ptr<TierSnapshotStore> start_tier_manager(TierManagerStartArgs args) override {
    events_rx.emplace(std::move(args.events_rx));
    return store_;
  }
  Task<std::expected<void, std::string>> try_start_tcp_listen(uint16_t) override {
    co_return std::expected<void, std::string>{};
  }
  Task<std::expected<std::shared_ptr<TransportHandle>, P2pError>> start_transports(
      uint16_t, varnok_framework::Sender<TierEvent>) override {
    co_return transport_;
  }
  void spawn_relay_caps_worker(PeerGen, std::shared_ptr<TransportHandle>,
                               varnok_framework::Sender<TierEvent>,
                               varnok_framework::Receiver<RelayCapsWorkerMsg> rx) override {
    caps_rx.emplace(std::move(rx));
  }
  std::optional<varnok_framework::Receiver<TierEvent>> events_rx;
  std::optional<varnok_framework::Receiver<RelayCapsWorkerMsg>> caps_rx;

 private:
  std::shared_ptr<TierSnapshotStore> store_;
  std::shared_ptr<TransportHandle> transport_;
};

// One node: module, its fakes and its own routing snapshot.
struct FakeNode {
  std::string id;
  std::shared_ptr<FakeClusterManager> cm = std::make_shared<FakeClusterManager>();
  std::shared_ptr<FakeView> view;
  std::shared_ptr<TierSnapshotStore> store;
  std::shared_ptr<FakeStartup> startup;
  std::shared_ptr<P2pModule> module;

  void set_snapshot(const FakeSnapshot& s) {
    store->store(std::make_shared<const TierSnapshot>(s.build()));
  }
};

// Generation start time of a fake node, derived from its id.
inline int64_t fake_start_of(const std::string& id) { return 1000 + static_cast<int64_t>(id.size()); }
inline ClusterMember fake_member(const std::string& id) {
  ClusterMember m;
  m.id = id;
  m.node_start_time = fake_start_of(id);
  return m;
}

// A node on `net` whose view spawns on `rt`, with an empty snapshot; not yet started.
inline std::unique_ptr<FakeNode> make_fake_node(FakeNetwork& net, varnok_framework::Runtime& rt,
                                                const std::string& id, P2pModuleNewArg arg = {}) {
  auto n = std::make_unique<FakeNode>();
  n->id = id;
  n->cm->self = fake_member(id);
  n->view = std::make_shared<FakeView>(n->cm);
  n->view->rt = &rt;
  n->store = std::make_shared<TierSnapshotStore>(std::make_shared<const TierSnapshot>());
  n->startup = std::make_shared<FakeStartup>(n->store, make_fake_transport_handle(net, id));
  n->module = P2pModule::create(std::move(arg));
  n->module->attach_view(n->view);
  net.nodes[id] = n->module;
  return n;
}

}  // namespace communication_core::testing

namespace communication_core::testing {

// Records the completion labels the node core counts.
class FakeObserve : public ObserveHandle {
 public:
  void try_record_peer_network_bytes(TrafficClass, std::string_view, TrafficDirection, uint64_t) override {}
  void try_record_p2p_rpc_completion_sample(std::string_view label, uint64_t, uint64_t) override {
    std::lock_guard lock(mu);
    labels.emplace_back(label);
  }
  void try_record_p2p_rpc_completion_latency_sample(std::string_view, int64_t) override {}
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(labels, {});
  }
  std::mutex mu;
  std::vector<std::string> labels;
};

// A transfer engine whose fast path answers as `answer` says: sent, not ready, or an error.
class FakeEngine : public TransferEngineControl,
                   public TransferRpcFastPath,
                   public std::enable_shared_from_this<FakeEngine> {
 public:
  enum class Answer { Sent, NotReady, Error };
  std::atomic<Answer> answer{Answer::Sent};
  std::atomic<int> direct_sends{0};
  std::vector<std::string> applied_devices;

  std::shared_ptr<TransferRpcFastPath> rpc_fast_path() override {
    if (!offers_fast_path) return nullptr;
    return shared_from_this();
  }
  bool backend_activation_requires_rdma_devices() const override { return false; }
  Task<std::expected<void, TransferEngineError>> ensure_started_if_needed(
      std::vector<std::string>, std::vector<std::string>) override {
    co_return std::expected<void, TransferEngineError>{};
  }
  Task<std::expected<void, TransferEngineError>> update_enabled_rdma_devices(
      std::vector<std::string> devices) override {
    applied_devices = std::move(devices);
    co_return std::expected<void, TransferEngineError>{};
  }
  Task<void> sync_desired_peers(std::vector<DesiredTransferPeer>) override { co_return; }

  Task<std::expected<bool, std::string>> try_send_wire_direct(PeerGen, uint64_t, Bytes) override {
    direct_sends.fetch_add(1);
    if (answer == Answer::Error) co_return std::unexpected(std::string("engine down"));
    co_return answer == Answer::Sent;
  }
  std::expected<void, std::string> attach_inbound_dispatch(
      std::shared_ptr<TransferRpcFastPathInboundDispatch>) override {
    return {};
  }
  // Set by the test when the engine is also its own fast path. Handed out from the engine's own
  // ownership: a stored pointer to itself would be a cycle that never frees the engine.
  bool offers_fast_path = false;
};

}  // namespace communication_core::testing
