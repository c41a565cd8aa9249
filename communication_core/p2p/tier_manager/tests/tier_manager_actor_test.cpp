#include "communication_core/p2p/tier_manager/tests/test_members.h"
#include "communication_core/p2p/tier_manager/tier_manager.h"
#include "testing/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace communication_core::tier_manager {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace vf = varnok_framework;

// The event record of the membership listener, from a full member record.
ClusterMember event_member(const Member& m) {
  ClusterMember out;
  out.id = m.id;
  out.node_start_time = m.node_start_time;
  out.metadata = m.metadata;
  if constexpr (requires { out.addresses; }) out.addresses = m.addresses;
  if constexpr (requires { out.port; }) out.port = m.port;
  return out;
}

class FakeEngine : public TransferEngineControl {
 public:
  std::shared_ptr<TransferRpcFastPath> rpc_fast_path() override { return nullptr; }
  bool backend_activation_requires_rdma_devices() const override { return false; }
  Task<std::expected<void, TransferEngineError>> ensure_started_if_needed(
      std::vector<std::string>, std::vector<std::string>) override {
    starts++;
    co_return std::expected<void, TransferEngineError>{};
  }
  Task<std::expected<void, TransferEngineError>> update_enabled_rdma_devices(
      std::vector<std::string>) override {
    updates++;
    co_return std::expected<void, TransferEngineError>{};
  }
  Task<void> sync_desired_peers(std::vector<DesiredTransferPeer> peers) override {
    std::lock_guard lock(mu);
    syncs.push_back(std::move(peers));
    co_return;
  }
  std::atomic<int> starts{0}, updates{0};
  std::mutex mu;
  std::vector<std::vector<DesiredTransferPeer>> syncs;
};

struct Rig {
  vf::Sender<TierEvent> tx;
  vf::Receiver<RelayCapsWorkerMsg> relay_rx;
  vf::Receiver<DesiredConnPlan> plan_rx;
  TierManagerHandle handle;
};

Rig start(std::shared_ptr<TransferEngineControl> engine = nullptr, DirectGraphSource source = {}) {
  auto [tx, rx] = vf::mpsc_bounded<TierEvent>(kTierEventChannelCapacity);
  auto [relay_tx, relay_rx] = vf::mpsc_bounded<RelayCapsWorkerMsg>(4096);
  auto [plan_tx, plan_rx] = vf::mpsc_bounded<DesiredConnPlan>(kDesiredPlanChannelCapacity);
  auto [writer, link_rx] = transfer::transfer_link_writer_queue(64);
  TierManagerStartArgs args{.self = gen("self"),
                            .disable_crossowner_ipc = false,
                            .events_rx = std::move(rx),
                            .events_tx = tx,
                            .relay_caps_tx = std::move(relay_tx),
                            .self_rdma = {},
                            .transfer_engine = std::move(engine)};
  TierManagerNodeArgs node{.plan_tx = std::move(plan_tx),
                           .direct_graph_source = std::move(source),
                           .reporter = TierManagerP2pLinkReporter{"self", writer},
                           .direct_graph_pull_interval = 20ms};
  auto handle = start_tier_manager(std::move(args), std::move(node));
  return Rig{std::move(tx), std::move(relay_rx), std::move(plan_rx), std::move(handle)};
}

// By reference: g++ 12 frees a by-value coroutine argument twice when awaited in one expression.
Task<void> send(Rig& r, TierEvent& ev) {
  auto s = r.tx.send(std::move(ev));
  auto ok = co_await std::move(s);
  EXPECT_TRUE(ok.has_value());
}

template <class T>
Task<std::optional<T>> recv_within(vf::Receiver<T>& rx) {
  auto next = co_await vf::timeout(10s, rx.recv());
  if (!next || !*next) co_return std::nullopt;
  co_return std::move(**next);
}

RelayCapsCmd cmd_of(const std::optional<RelayCapsWorkerMsg>& m) {
  EXPECT_TRUE(m.has_value());
  return std::get<relay_caps_msg::Cmd>(*m).cmd;
}

class TierManagerActor : public ::testing::Test {
 protected:
  std::shared_ptr<vf::Runtime> rt = vf::Runtime::create({"tier-test", 2});
  template <class F>
  void run(F body) {
    auto done = rt->spawn(body());
    ASSERT_TRUE(done.join().has_value());
  }
};

TEST_F(TierManagerActor, PlansRelayCommandsAndSnapshots) {
  auto engine = std::make_shared<FakeEngine>();
  // Built outside the coroutine: g++ 12 cannot keep an initializer list's array in its frame.
  const auto relay = member("r", 1, "client", {{"p2p_relay", "true"}});
  const RelayCapsSnapshot caps{5, {gen("x")}, {gen("x")}};
  run([&]() -> Task<void> {
    auto r = start();
    TierEvent ev;
    ev = TierEvent{tier_event::MemberUpsert{event_member(member("self", 1, "client"))}};
    co_await send(r, ev);
    ev = TierEvent{tier_event::MemberUpsert{event_member(member("m", 1, "master"))}};
    co_await send(r, ev);
    auto plan = co_await recv_within(r.plan_rx);
    EXPECT_TRUE(plan && plan->size() == 1 && (*plan)[0].node.id == "m");

    ev = TierEvent{tier_event::MemberUpsert{event_member(relay)}};
    co_await send(r, ev);
    auto up = cmd_of(co_await recv_within(r.relay_rx));
    EXPECT_EQ(std::get<relay_caps_cmd::UpsertHop>(up).hop, gen("r"));
    auto lane = std::get<relay_caps_cmd::SetHopControlLane>(cmd_of(co_await recv_within(r.relay_rx)));
    EXPECT_EQ(lane.lane, std::nullopt);
    auto plan2 = co_await recv_within(r.plan_rx);  // the client now plans TCP to "r" too
    EXPECT_TRUE(plan2 && plan2->size() == 2);

    ev = TierEvent{tier_event::ConnReady{gen("r"), P2pLane::Direct}};
    co_await send(r, ev);
    lane = std::get<relay_caps_cmd::SetHopControlLane>(cmd_of(co_await recv_within(r.relay_rx)));
    EXPECT_EQ(lane.lane, P2pLane::Direct);

    // A caps report lands in the next snapshot once the event has been applied.
    ev = TierEvent{tier_event::RelayCapsUpdated{gen("r"), caps}};
    co_await send(r, ev);
    auto reply_chan = vf::oneshot<std::expected<void, TransferEngineError>>();
    ev = TierEvent{tier_event::TransferEngineAttached{engine, std::move(reply_chan.first)}};
    co_await send(r, ev);
    auto reply = co_await reply_chan.second.recv();
    EXPECT_TRUE(reply.has_value() && reply->has_value());
    auto snap = r.handle.snapshot_store->load();
    EXPECT_TRUE(snap->is_send_ready_direct(gen("r")));
    EXPECT_EQ(snap->relay_caps_by_hop.size(), 1u);

    // Shutdown stops the worker and the actor.
    ev = TierEvent{tier_event::Shutdown{}};
    co_await send(r, ev);
    auto last = cmd_of(co_await recv_within(r.relay_rx));
    EXPECT_TRUE(std::holds_alternative<relay_caps_cmd::ShutdownWorker>(last));
    auto joined = co_await r.handle.actor.async_join();
    EXPECT_TRUE(joined.has_value());
  });
  // The attach forced a sync even though "r" publishes no epoch (the list is empty).
  std::lock_guard lock(engine->mu);
  ASSERT_FALSE(engine->syncs.empty());
  EXPECT_TRUE(engine->syncs.back().empty());
  EXPECT_GE(engine->updates.load(), 1);
}

TEST_F(TierManagerActor, EndsAtTheFirstChangedPlanAfterThePlanReceiverWent) {
  run([&]() -> Task<void> {
    auto r = start();
    TierEvent ev;
    r.plan_rx.close();
    // Applied and published though the plan stays empty (no own record yet).
    ev = TierEvent{tier_event::MemberUpsert{event_member(member("m", 1, "master"))}};
    co_await send(r, ev);
    ev = TierEvent{tier_event::MemberUpsert{event_member(member("self", 1, "client"))}};
    co_await send(r, ev);
    auto joined = co_await vf::timeout(10s, r.handle.actor.async_join());
    EXPECT_TRUE(joined.has_value());
    EXPECT_TRUE(r.handle.snapshot_store->load()->peers.contains("self"));
  });
}

TEST_F(TierManagerActor, DirectGraphPullReplacesTheGraph) {
  std::atomic<int> pulls{0};
  DirectGraphSource source = [&pulls]()
      -> Task<std::expected<transfer::TransferLinkDirectEdges, transfer::TransferLinkError>> {
    if (pulls++ == 0)
      co_return std::unexpected(transfer::TransferLinkError::member_sync("etcd down"));
    co_return transfer::TransferLinkDirectEdges{{"a", {"b", "c"}}};
  };
  run([&]() -> Task<void> {
    auto r = start(nullptr, source);
    TierEvent ev;
    auto pulled = co_await varnok_testing::eventually_async(
        [&] { return !r.handle.snapshot_store->load()->direct_graph.empty(); });
    EXPECT_TRUE(pulled);
    auto graph = r.handle.snapshot_store->load()->direct_graph;
    EXPECT_EQ(graph["a"], (std::vector<std::string>{"b", "c"}));
    ev = TierEvent{tier_event::Shutdown{}};
    co_await send(r, ev);
  });
  EXPECT_GE(pulls.load(), 2);
}

}  // namespace
}  // namespace communication_core::tier_manager
