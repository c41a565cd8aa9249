// In-process fakes of the node core's neighbours: a routing snapshot, a membership, a framework
// view and a transport that hands frames straight to the destination module.
#pragma once

#include "communication_core/p2p/core/p2p_module.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/sync.h"

#include <map>
#include <set>

namespace communication_core::testing {

struct FakePeer {
  PeerGen gen;
  bool intra = false, direct = false, relay = false;
  std::optional<std::string> share_group;
  std::optional<uint64_t> epoch;
  bool fast_ready = false;
};

class FakeSnapshot : public TierSnapshot {
 public:
  PeerGen self;
  std::map<std::string, FakePeer, std::less<>> peers;
  std::map<std::string, RelayRoute, std::less<>> relay_routes;       // target -> route
  std::map<std::string, PeerGen, std::less<>> next_relay;            // target -> next relay

  const PeerGen& self_peer_gen() const override { return self; }
  const FakePeer* find(const PeerGen& g) const {
    auto it = peers.find(g.peer_id);
    return it != peers.end() && it->second.gen == g ? &it->second : nullptr;
  }
  std::optional<PeerGen> peer_gen(std::string_view id) const override {
    auto it = peers.find(id);
    if (it == peers.end()) return std::nullopt;
    return it->second.gen;
  }
  bool verify_peer_gen_is_current(const PeerGen& g) const override { return find(g) != nullptr; }
  bool is_send_ready_intra_effective(const PeerGen& g) const override {
    auto* p = find(g);
    return p && p->intra;
  }
  bool is_send_ready_direct(const PeerGen& g) const override {
    auto* p = find(g);
    return p && p->direct;
  }
  std::optional<RelayRoute> pick_relay_route(const PeerGen& t, uint8_t) const override {
    if (!find(t)) return std::nullopt;
    auto it = relay_routes.find(t.peer_id);
    if (it == relay_routes.end()) return std::nullopt;
    return it->second;
  }
  std::optional<PeerGen> pick_next_relay_hop(const PeerGen&, const PeerGen& t,
                                             uint8_t budget) const override {
    auto it = next_relay.find(t.peer_id);
    if (budget == 0 || it == next_relay.end()) return std::nullopt;
    return it->second;
  }
  bool is_current_relay_member(const PeerGen& g) const override {
    auto* p = find(g);
    return p && p->relay;
  }
  bool same_share_group(std::string_view a, std::string_view b) const override {
    auto ia = peers.find(a), ib = peers.find(b);
    return ia != peers.end() && ib != peers.end() && ia->second.share_group &&
           ia->second.share_group == ib->second.share_group;
  }
  std::optional<std::string> share_group_owner_id(std::string_view id) const override {
    auto it = peers.find(id);
    return it == peers.end() ? std::nullopt : it->second.share_group;
  }
  bool is_transfer_rpc_ready(const PeerGen& g) const override {
    auto* p = find(g);
    return p && p->fast_ready && p->epoch;
  }
  std::optional<uint64_t> transfer_backend_epoch(const PeerGen& g) const override {
    auto* p = find(g);
    return p ? p->epoch : std::nullopt;
  }
  RelayCapsQueryResp build_relay_caps_response(std::chrono::seconds) const override {
    RelayCapsQueryResp r;
    for (auto& [id, p] : peers)
      if (id != self.peer_id && (p.intra || p.direct)) r.deliverable_targets.push_back(p.gen);
    r.reachable_targets = r.deliverable_targets;
    return r;
  }
};

class FakeClusterManager : public ClusterManager {
 public:
  ClusterMember self;
  std::vector<ClusterMember> members;
  ClusterMember get_self_info() const override { return self; }
  std::vector<ClusterMember> get_members() const override { return members; }
  std::shared_ptr<ObserveHandle> observe_handle() const override { return nullptr; }
  std::shared_ptr<LocalIpcByteCounters> local_ipc_byte_counters() const override { return nullptr; }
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

class FakeTransport : public TransportHandle {
 public:
  FakeTransport(FakeNetwork& net, std::string self) : net_(net), self_(std::move(self)) {}
  Task<std::expected<void, P2pError>> send_async(std::string to, SendBuf frame, uint32_t, uint64_t,
                                                 TransportSendKind, P2pLane) override;
  Task<std::expected<void, P2pError>> shutdown() override { co_return std::expected<void, P2pError>{}; }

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

inline Task<std::expected<void, P2pError>> FakeTransport::send_async(std::string to, SendBuf frame,
                                                                     uint32_t, uint64_t,
                                                                     TransportSendKind, P2pLane) {
  net_.sends.fetch_add(1);
  if (net_.broken.contains({self_, to}))
    co_return std::unexpected(P2pError{P2pError::SendFailed{"broken link"}});
  net_.deliver(self_, to, frame.to_bytes());
  co_return std::expected<void, P2pError>{};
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
    store->store(std::make_shared<FakeSnapshot>(s));
  }
};

}  // namespace communication_core::testing
