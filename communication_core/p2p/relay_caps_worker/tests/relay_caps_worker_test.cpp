// The worker against a fake control-lane endpoint behind a real transport handle: queries are
// captured as frames, answers are fed in as the node core would, tier events are read back.
#include "communication_core/p2p/relay_caps_worker/relay_caps_worker.h"

#include "communication_core/p2p/core/p2p_module.h"
#include "communication_core/p2p/core/wire.h"
#include "communication_core/p2p/tier_snapshot/route_queries.h"
#include "communication_core/p2p/transport_control/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace communication_core {
namespace {

using namespace std::chrono_literals;
namespace vf = varnok_framework;
using Clock = std::chrono::steady_clock;

struct SentQuery {
  std::string dest;
  uint64_t task_id = 0;
  uint32_t msg_id = 0;
  Bytes frame;
  Clock::time_point at;
  bool accepted = true;
};

// Records every query; refuses them while `refuse` is set.
class FakeControlLane : public p2p::TransportSendEndpoint {
 public:
  explicit FakeControlLane(vf::UnboundedSender<SentQuery> out) : out_(std::move(out)) {}

  Task<std::expected<void, P2pError>> send_buf_async(std::string dest, uint64_t task_id,
                                                     uint32_t msg_id, SendBuf buf) override {
    const bool accepted = !refuse.load();
    (void)out_.send(SentQuery{std::move(dest), task_id, msg_id, buf.to_bytes(), Clock::now(),
                              accepted});
    if (!accepted) co_return std::unexpected(P2pError::SendFailed{"lane refused"});
    co_return std::expected<void, P2pError>{};
  }
  bool supports_nonblocking_send() const override { return false; }
  p2p::NonblockingSendOutcome try_send_buf_nonblocking(std::string_view, uint64_t, uint32_t,
                                                       SendBuf buf) override {
    return p2p::SendNotTaken{std::move(buf)};
  }

  std::atomic<bool> refuse{false};

 private:
  vf::UnboundedSender<SentQuery> out_;
};

const PeerGen kSelf{"self", 100};

PeerGen gen(std::string id, int64_t start) { return PeerGen{std::move(id), start}; }

class RelayCapsWorkerTest : public ::testing::Test {
 protected:
  void start(RelayCapsWorkerTiming timing) {
    auto [sent_tx, sent_rx] = vf::mpsc_unbounded<SentQuery>();
    sent_rx_.emplace(std::move(sent_rx));
    lane_ = std::make_shared<FakeControlLane>(std::move(sent_tx));
    auto [fallback_tx, fallback_rx] = vf::mpsc_bounded<p2p::TransportSendLoopMsg>(16);
    fallback_rx_.emplace(std::move(fallback_rx));
    auto transport = std::make_shared<p2p::TransportHandle>(lane_, lane_, std::move(fallback_tx));
    auto [events_tx, events_rx] = vf::mpsc_bounded<TierEvent>(64);
    events_rx_.emplace(std::move(events_rx));
    auto [inbox_tx, inbox_rx] =
        vf::mpsc_bounded<RelayCapsWorkerMsg>(kRelayCapsWorkerChannelCapacity);
    inbox_tx_.emplace(std::move(inbox_tx));
    auto guard = rt_->enter();
    worker_ = RelayCapsWorker::spawn(kSelf, std::move(transport), std::move(events_tx),
                                     std::move(inbox_rx), timing);
  }

  void TearDown() override { rt_->shutdown(); }

  void send(RelayCapsCmd cmd) {
    ASSERT_TRUE(inbox_tx_->try_send(relay_caps_msg::Cmd{std::move(cmd)}));
  }
  void answer(uint64_t task_id, std::vector<PeerGen> deliverable) {
    RelayCapsQueryResp resp{deliverable, deliverable};
    ASSERT_TRUE(inbox_tx_->try_send(relay_caps_msg::QueryResp{std::move(resp), task_id}));
  }
  void open_hop(const PeerGen& hop, P2pLane lane = P2pLane::Direct) {
    send(relay_caps_cmd::UpsertHop{hop});
    send(relay_caps_cmd::SetHopControlLane{hop, lane});
  }

  std::optional<SentQuery> next_query(std::chrono::nanoseconds limit = 5s) {
    auto r = rt_->block_on(vf::timeout(limit, sent_rx_->recv()));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  std::optional<TierEvent> next_event(std::chrono::nanoseconds limit = 5s) {
    auto r = rt_->block_on(vf::timeout(limit, events_rx_->recv()));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  // The next tier event must report `hop` with exactly `deliverable` (as the answer gave it).
  std::optional<tier_event::RelayCapsUpdated> expect_updated(
      const PeerGen& hop, const std::vector<PeerGen>& deliverable) {
    auto ev = next_event();
    auto* u = ev ? std::get_if<tier_event::RelayCapsUpdated>(&*ev) : nullptr;
    EXPECT_NE(u, nullptr) << "expected RelayCapsUpdated";
    if (!u) return std::nullopt;
    EXPECT_EQ(u->hop, hop);
    EXPECT_EQ(u->caps.deliverable_targets, deliverable);
    EXPECT_EQ(u->caps.reachable_targets, deliverable);
    return std::move(*u);
  }
  bool worker_ends_within(std::chrono::nanoseconds limit) {
    auto r = rt_->block_on(vf::timeout(limit, worker_.async_join()));
    return r && r->has_value() && r->value().has_value();
  }

  std::shared_ptr<vf::Runtime> rt_ = vf::Runtime::create({"relay-caps-test", 2});
  std::shared_ptr<FakeControlLane> lane_;
  std::optional<vf::Receiver<SentQuery>> sent_rx_;
  std::optional<vf::Receiver<p2p::TransportSendLoopMsg>> fallback_rx_;
  std::optional<vf::Receiver<TierEvent>> events_rx_;
  std::optional<vf::Sender<RelayCapsWorkerMsg>> inbox_tx_;
  vf::JoinHandle<void> worker_;
};

// The query frame: message 7003 from this node to the hop's run, no hops left, nothing typed.
void expect_query_to(const SentQuery& q, const PeerGen& hop) {
  EXPECT_TRUE(q.accepted);
  EXPECT_EQ(q.dest, hop.peer_id);
  EXPECT_EQ(q.msg_id, msg_id::RelayCapsQuery);
  auto head = decode_head(q.frame.span());
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->first.msg_id, msg_id::RelayCapsQuery);
  EXPECT_EQ(head->first.task_id, q.task_id);
  EXPECT_EQ(head->first.relay, (MsgPackRelay{kSelf.peer_id, kSelf.node_start_time, hop.peer_id,
                                              hop.node_start_time, 0}));
  auto body = decode_wire_body(head->first, q.frame);
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE(body->serialize_part.empty());
  EXPECT_TRUE(body->raw_bytes.empty());
}

TEST_F(RelayCapsWorkerTest, AnswerIsReportedThenExpiresAndTheHopIsAskedAgain) {
  start({.attempt_interval = 30ms, .attempt_timeout = 10s, .refresh_interval = 300ms,
         .caps_ttl = 600ms});
  const PeerGen hop = gen("relay1", 7);
  open_hop(hop);
  auto q1 = next_query();
  ASSERT_TRUE(q1);
  expect_query_to(*q1, hop);
  auto q2 = next_query();  // hedged while the first is unanswered
  ASSERT_TRUE(q2);
  expect_query_to(*q2, hop);
  EXPECT_GT(q2->task_id, q1->task_id);

  const std::vector<PeerGen> reached = {gen("a", 1), gen("b", 2)};
  const uint64_t before_ms = now_ms();
  const auto answered_at = Clock::now();
  answer(q2->task_id, reached);
  answer(q1->task_id, {gen("late", 1)});  // the session already has its answer

  auto u = expect_updated(hop, reached);
  ASSERT_TRUE(u);
  EXPECT_GE(u->caps.as_of_ts_ms, before_ms);
  EXPECT_LE(u->caps.as_of_ts_ms, now_ms());

  auto refresh = next_query();
  ASSERT_TRUE(refresh);
  expect_query_to(*refresh, hop);
  EXPECT_GE(refresh->at - answered_at, 300ms);

  auto expired = next_event();
  ASSERT_TRUE(expired);
  auto* e = std::get_if<tier_event::RelayCapsExpired>(&*expired);
  ASSERT_NE(e, nullptr) << "the late answer must not produce a second report";
  EXPECT_EQ(e->hop, hop);
  EXPECT_EQ(e->as_of_ts_ms, u->caps.as_of_ts_ms);
  EXPECT_GE(Clock::now() - answered_at, 600ms);
}

// A relay that never answers gets three queries; then the session ends and a new one starts after
// the refresh interval, instead of the hop being stuck without queries for good.
TEST_F(RelayCapsWorkerTest, UnansweredSessionEndsAndIsRetriedAfterRefreshInterval) {
  start({.attempt_interval = 10ms, .attempt_timeout = 60ms, .refresh_interval = 400ms,
         .caps_ttl = 10s});
  const PeerGen hop = gen("relay1", 7);
  open_hop(hop);
  std::vector<SentQuery> first;
  for (int i = 0; i < 3; ++i) {
    auto q = next_query();
    ASSERT_TRUE(q);
    first.push_back(std::move(*q));
  }
  auto retry = next_query();
  ASSERT_TRUE(retry) << "the hop must be asked again after its queries timed out";
  expect_query_to(*retry, hop);
  EXPECT_GE(retry->at - first.back().at, 60ms + 400ms);
  auto none = events_rx_->try_recv();
  EXPECT_FALSE(none.has_value());

  answer(first.front().task_id, {gen("stale", 1)});  // timed out: forgotten
  answer(retry->task_id, {gen("a", 1)});
  expect_updated(hop, {gen("a", 1)});
}

TEST_F(RelayCapsWorkerTest, RefusedQueriesEndTheSessionAndAreRetriedLater) {
  start({.attempt_interval = 10ms, .attempt_timeout = 10s, .refresh_interval = 300ms,
         .caps_ttl = 10s});
  lane_->refuse = true;
  const PeerGen hop = gen("relay1", 7);
  open_hop(hop);
  SentQuery last;
  for (int i = 0; i < 3; ++i) {
    auto q = next_query();
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->accepted);
    last = std::move(*q);
  }
  lane_->refuse = false;
  auto retry = next_query();
  ASSERT_TRUE(retry);
  expect_query_to(*retry, hop);
  EXPECT_GE(retry->at - last.at, 300ms);
}

// Losing the lane ends the running session at its next attempt: its queries' answers are dropped,
// and a lane that comes back starts a fresh session at once.
TEST_F(RelayCapsWorkerTest, LostControlLaneEndsSessionAtNextAttempt) {
  start({.attempt_interval = 50ms, .attempt_timeout = 10s, .refresh_interval = 10s,
         .caps_ttl = 10s});
  const PeerGen hop = gen("relay1", 7);
  open_hop(hop);
  auto q1 = next_query();
  ASSERT_TRUE(q1);
  send(relay_caps_cmd::SetHopControlLane{hop, std::nullopt});
  std::this_thread::sleep_for(300ms);  // several attempt intervals
  std::vector<uint64_t> old_tasks = {q1->task_id};
  while (auto q = sent_rx_->try_recv()) old_tasks.push_back(q->task_id);
  EXPECT_LE(old_tasks.size(), 2U);

  send(relay_caps_cmd::SetHopControlLane{hop, P2pLane::IntraMachine});
  auto fresh = next_query();
  ASSERT_TRUE(fresh);
  expect_query_to(*fresh, hop);
  for (uint64_t t : old_tasks) answer(t, {gen("old", 1)});
  answer(fresh->task_id, {gen("new", 1)});
  expect_updated(hop, {gen("new", 1)});
}

TEST_F(RelayCapsWorkerTest, NewGenerationResetsHopAndRemovalForgetsIt) {
  start({.attempt_interval = 5s, .attempt_timeout = 10s, .refresh_interval = 10s,
         .caps_ttl = 10s});
  const PeerGen old_gen = gen("relay1", 1);
  const PeerGen new_gen = gen("relay1", 2);
  open_hop(old_gen);
  auto q_old = next_query();
  ASSERT_TRUE(q_old);

  send(relay_caps_cmd::UpsertHop{new_gen});
  // A stale run's lane is ignored: the next query (the worker takes commands in order) is the
  // new run's, and the old run's next attempt is seconds away.
  send(relay_caps_cmd::SetHopControlLane{old_gen, P2pLane::Direct});
  send(relay_caps_cmd::SetHopControlLane{new_gen, P2pLane::Direct});
  auto q_new = next_query();
  ASSERT_TRUE(q_new);
  expect_query_to(*q_new, new_gen);

  answer(q_old->task_id, {gen("old", 1)});
  answer(q_new->task_id, {gen("new", 1)});
  expect_updated(new_gen, {gen("new", 1)});

  // The same run again keeps the hop; removal of a stale run is ignored, of the current one not.
  send(relay_caps_cmd::UpsertHop{new_gen});
  send(relay_caps_cmd::RemoveHop{old_gen});
  send(relay_caps_cmd::RemoveHop{new_gen});
  send(relay_caps_cmd::UpsertHop{new_gen});
  send(relay_caps_cmd::SetHopControlLane{new_gen, P2pLane::Direct});
  auto q_again = next_query();  // a re-added hop has no pending refresh delay
  ASSERT_TRUE(q_again);
  expect_query_to(*q_again, new_gen);
}

TEST_F(RelayCapsWorkerTest, EndsOnShutdownClosedInboxOrGoneTierManager) {
  enum class Stop { ShutdownCmd, InboxClosed, TierManagerGone };
  for (Stop how : {Stop::ShutdownCmd, Stop::InboxClosed, Stop::TierManagerGone}) {
    SCOPED_TRACE(static_cast<int>(how));
    start({.attempt_interval = 5s});
    switch (how) {
      case Stop::ShutdownCmd:
        send(relay_caps_cmd::ShutdownWorker{});
        break;
      case Stop::InboxClosed:
        inbox_tx_.reset();
        break;
      case Stop::TierManagerGone: {
        events_rx_.reset();
        const PeerGen hop = gen("relay1", 7);
        open_hop(hop);
        auto q = next_query();
        ASSERT_TRUE(q);
        EXPECT_FALSE(worker_ends_within(200ms)) << "still running until it has to report";
        answer(q->task_id, {gen("a", 1)});
        break;
      }
    }
    EXPECT_TRUE(worker_ends_within(5s));
  }
}

}  // namespace
}  // namespace communication_core
