#include "communication_core/p2p/transport_control/transport_control.h"
#include "testing/poll.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace communication_core::p2p {
namespace {

namespace vf = varnok_framework;
using namespace std::chrono_literals;

enum class Mode { Fail, ReadyThenEnd, ReadyAndHold };

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(Mode mode) : mode_(mode) {}
  Task<std::expected<void, std::string>> connect_to(NodeIdentifier target,
                                                    std::chrono::nanoseconds,
                                                    ReadyCallback on_ready) override {
    {
      std::lock_guard lock(mu);
      connects.push_back(target);
    }
    if (mode_ == Mode::Fail) co_return std::unexpected(std::string("refused"));
    on_ready(target.id);
    if (mode_ == Mode::ReadyAndHold) co_await vf::sleep_for(1h);
    co_return std::expected<void, std::string>{};
  }
  std::expected<void, P2pError> disconnect_peer_gen(const PeerGen& peer) override {
    std::lock_guard lock(mu);
    disconnects.push_back(peer);
    return {};
  }
  size_t connect_count() {
    std::lock_guard lock(mu);
    return connects.size();
  }
  std::mutex mu;
  std::vector<NodeIdentifier> connects;
  std::vector<PeerGen> disconnects;

 private:
  Mode mode_;
};

// A clock the test drives: every backoff wait is recorded and lasts until the test releases it.
struct ManualSleeps {
  std::pair<vf::UnboundedSender<int>, vf::Receiver<int>> gate = vf::mpsc_unbounded<int>();
  std::mutex mu;
  std::vector<std::chrono::seconds> requested;

  SleepFn fn() {
    return [this](std::chrono::nanoseconds d) -> Task<void> {
      {
        std::lock_guard lock(mu);
        requested.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      }
      (void)co_await gate.second.recv();
    };
  }
  void release() { (void)gate.first.send(1); }
  std::vector<std::chrono::seconds> seen() {
    std::lock_guard lock(mu);
    return requested;
  }
};

NodeIdentifier node(std::string id, uint64_t start = 1) {
  return NodeIdentifier{std::move(id), {"127.0.0.1"}, 7000, start};
}

class TransportControlTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = vf::Runtime::create({.name = "tc-test", .worker_threads = 2}); }
  void TearDown() override {
    poller_.shutdown();
    rt_->shutdown();
  }

  void start(Mode intra_mode, Mode direct_mode) {
    intra_ = std::make_shared<FakeTransport>(intra_mode);
    direct_ = std::make_shared<FakeTransport>(direct_mode);
    auto [plan_tx, plan_rx] = vf::mpsc_bounded<DesiredConnPlan>(16);
    auto [ev_tx, ev_rx] = vf::mpsc_bounded<TierEvent>(4096);
    plans_.emplace(std::move(plan_tx));
    events_.emplace(std::move(ev_rx));
    control_ = std::make_shared<TransportControl>(TransportControlArgs{
        "self", intra_, direct_, std::move(plan_rx), std::move(ev_tx), poller_, 10s,
        sleeps_.fn()});
    loop_ = rt_->spawn([](std::shared_ptr<TransportControl> c) -> Task<void> {
      co_await c->run();
    }(control_));
  }
  void send_plan(DesiredConnPlan plan) {
    ASSERT_TRUE(rt_->block_on(plans_->send(std::move(plan))));
  }
  // The next event, within a bounded wait.
  std::optional<TierEvent> next_event(std::chrono::milliseconds limit = 5s) {
    auto got = rt_->block_on(vf::timeout(limit, events_->recv()));
    if (!got || !*got || !**got) return std::nullopt;
    return std::move(***got);
  }
  template <class E>
  E expect_event() {
    auto ev = next_event();
    EXPECT_TRUE(ev);
    if (!ev || !std::holds_alternative<E>(*ev)) {
      ADD_FAILURE() << "unexpected event index " << (ev ? ev->index() : 999);
      return E{};
    }
    return std::get<E>(std::move(*ev));
  }
  void wait_for(const std::function<bool()>& cond) { ASSERT_TRUE(varnok_testing::eventually(cond, 10s, 1ms)); }

  std::shared_ptr<vf::Runtime> rt_;
  vf::ShutdownPoller poller_;
  ManualSleeps sleeps_;
  std::shared_ptr<FakeTransport> intra_, direct_;
  std::optional<vf::Sender<DesiredConnPlan>> plans_;
  std::optional<vf::Receiver<TierEvent>> events_;
  std::shared_ptr<TransportControl> control_;
  std::optional<vf::JoinHandle<void>> loop_;
};

TEST(ReconnectBackoff, DoublesToTheCap) {
  std::vector<long> seq;
  auto d = std::chrono::seconds(kReconnectInitialDelay);
  for (int i = 0; i < 8; ++i) seq.push_back((d = next_backoff_after_failure(d)).count());
  EXPECT_EQ(seq, (std::vector<long>{10, 20, 40, 80, 160, 300, 300, 300}));
}

TEST_F(TransportControlTest, FailedConnectsBackOffAndReportConnFailed) {
  start(Mode::Fail, Mode::Fail);
  send_plan({{node("p"), P2pLane::Direct}});
  for (int i = 0; i < 7; ++i) {
    auto failed = expect_event<tier_event::ConnFailed>();
    EXPECT_EQ(failed.reason, "refused");
    EXPECT_EQ(failed.peer, (PeerGen{"p", 1}));
    EXPECT_EQ(failed.lane, P2pLane::Direct);
    wait_for([&] { return sleeps_.seen().size() == static_cast<size_t>(i + 1); });
    sleeps_.release();
  }
  using s = std::chrono::seconds;
  // The loop goes on failing after the last release, so more back-offs may follow.
  auto seen = sleeps_.seen();
  ASSERT_GE(seen.size(), 7u);
  seen.resize(7);
  EXPECT_EQ(seen, (std::vector<s>{s(10), s(20), s(40), s(80), s(160), s(300), s(300)}));
  EXPECT_EQ(intra_->connect_count(), 0u);
}

TEST_F(TransportControlTest, EndedConnectionReportsReadyThenLostAndRetriesAfterFiveSeconds) {
  start(Mode::ReadyThenEnd, Mode::Fail);
  send_plan({{node("p", 3), P2pLane::IntraMachine}});
  std::vector<TierEvent> got;
  for (int i = 0; i < 2; ++i) {
    auto ev = next_event();
    ASSERT_TRUE(ev);
    got.push_back(std::move(*ev));
  }
  // Readiness travels on a detached task, so it may come after the loss.
  int ready = 0, lost = 0;
  for (auto& ev : got) {
    if (auto* r = std::get_if<tier_event::ConnReady>(&ev)) {
      ++ready;
      EXPECT_EQ(r->peer, (PeerGen{"p", 3}));
      EXPECT_EQ(r->lane, P2pLane::IntraMachine);
    } else if (auto* l = std::get_if<tier_event::ConnLost>(&ev)) {
      ++lost;
      EXPECT_EQ(l->reason, "connect_to ended");
    }
  }
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(lost, 1);
  wait_for([&] { return !sleeps_.seen().empty(); });
  EXPECT_EQ(sleeps_.seen().front(), std::chrono::seconds(5));
  sleeps_.release();
  wait_for([&] { return intra_->connect_count() == 2; });
}

TEST_F(TransportControlTest, PlansReconcileTheTaskTable) {
  start(Mode::ReadyAndHold, Mode::ReadyAndHold);
  DesiredConnPlan plan{{node("b"), P2pLane::Direct}, {node("a"), P2pLane::IntraMachine},
                       {node("a"), P2pLane::Direct}};
  send_plan(plan);
  std::set<std::pair<std::string, P2pLane>> ready;
  for (int i = 0; i < 3; ++i) {
    auto r = expect_event<tier_event::ConnReady>();
    ready.emplace(r.peer.peer_id, r.lane);
  }
  EXPECT_EQ(ready.size(), 3u);  // two lanes of one peer are two tasks

  // The same plan again changes nothing.
  send_plan(plan);
  EXPECT_FALSE(next_event(200ms));
  EXPECT_EQ(intra_->connect_count() + direct_->connect_count(), 3u);

  // b restarted: its task is replaced and bound to the new start time; a's lanes stay.
  send_plan({{node("a"), P2pLane::IntraMachine}, {node("a"), P2pLane::Direct},
             {node("b", 2), P2pLane::Direct}});
  auto replaced = expect_event<tier_event::ConnLost>();
  EXPECT_EQ(replaced.reason, "task replaced by new desired plan");
  EXPECT_EQ(replaced.peer, (PeerGen{"b", 1}));
  auto again = expect_event<tier_event::ConnReady>();
  EXPECT_EQ(again.peer, (PeerGen{"b", 2}));
  {
    std::lock_guard lock(direct_->mu);
    EXPECT_EQ(direct_->disconnects.back(), (PeerGen{"b", 1}));
  }

  // An empty plan stops everything.
  send_plan({});
  std::set<std::pair<std::string, P2pLane>> removed;
  for (int i = 0; i < 3; ++i) {
    auto lost = expect_event<tier_event::ConnLost>();
    EXPECT_EQ(lost.reason, "removed from desired plan");
    removed.emplace(lost.peer.peer_id, lost.lane);
  }
  EXPECT_EQ(removed.size(), 3u);
  wait_for([&] { return control_->task_count() == 0; });
}

TEST_F(TransportControlTest, ClosedPlanChannelStopsEveryTask) {
  start(Mode::ReadyAndHold, Mode::ReadyAndHold);
  send_plan({{node("a"), P2pLane::IntraMachine}});
  (void)expect_event<tier_event::ConnReady>();
  plans_.reset();  // the tier manager went away while the node still runs
  auto lost = expect_event<tier_event::ConnLost>();
  EXPECT_EQ(lost.reason, "transport control shutdown");
  ASSERT_TRUE(rt_->block_on(loop_->async_join()));
}

// With shutdown, cleanup offers the event without waiting.
TEST_F(TransportControlTest, ShutdownStopsEveryTask) {
  start(Mode::ReadyAndHold, Mode::ReadyAndHold);
  send_plan({{node("a"), P2pLane::Direct}});
  (void)expect_event<tier_event::ConnReady>();
  poller_.shutdown();
  auto down = expect_event<tier_event::ConnLost>();
  EXPECT_EQ(down.reason, "transport control shutdown");
  ASSERT_TRUE(rt_->block_on(loop_->async_join()));
}

}  // namespace
}  // namespace communication_core::p2p
