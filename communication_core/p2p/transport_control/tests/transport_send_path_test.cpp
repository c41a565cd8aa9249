#include "communication_core/p2p/transport_control/transport.h"
#include "communication_core/p2p/transport_control/transport_send_loop.h"
#include "testing/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace communication_core::p2p {
namespace {

namespace vf = varnok_framework;
using Result = std::expected<void, P2pError>;

Result would_block() {
  return std::unexpected(P2pError::SendFailed{std::string(kShmWouldBlockPrefix) + ": peer=b"});
}

// Answers from a script (the last answer repeats) and counts the attempts.
class ScriptedEndpoint final : public TransportSendEndpoint {
 public:
  explicit ScriptedEndpoint(std::deque<Result> script, bool nonblocking = true)
      : script_(std::move(script)), nonblocking_(nonblocking) {}
  Task<Result> send_buf_async(std::string, uint64_t, uint32_t, SendBuf) override {
    async_calls.fetch_add(1);
    co_return next();
  }
  bool supports_nonblocking_send() const override { return nonblocking_; }
  NonblockingSendOutcome try_send_buf_nonblocking(std::string_view, uint64_t, uint32_t msg_id,
                                                  SendBuf) override {
    inline_calls.fetch_add(1);
    auto r = next();
    if (r) delivered.push_back(msg_id);
    return r;
  }
  std::atomic<int> async_calls{0};
  std::atomic<int> inline_calls{0};
  std::vector<uint32_t> delivered;  // written by one thread at a time in these tests

 private:
  Result next() {
    std::lock_guard lock(mu_);
    Result r = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return r;
  }
  std::mutex mu_;
  std::deque<Result> script_;
  bool nonblocking_;
};

class SendPathTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = vf::Runtime::create({.name = "send-path", .worker_threads = 2}); }
  void TearDown() override { rt_->shutdown(); }

  TransportSendReq req(P2pLane lane, uint32_t msg_id = 1) {
    return TransportSendReq{SendBuf::from_bytes(vf::Bytes::copy_from(std::string_view("x"))), "b",
                            7, msg_id, TransportSendKind::Data, lane};
  }
  Result send(TransportHandle& h, TransportSendReq r) {
    return *rt_->block_on(h.send_async(std::move(r)));
  }
  std::shared_ptr<vf::Runtime> rt_;
};

TEST_F(SendPathTest, FallbackDecision) {
  EXPECT_TRUE(should_enqueue_transport_fallback(P2pLane::IntraMachine, would_block().error()));
  EXPECT_FALSE(should_enqueue_transport_fallback(P2pLane::Direct, would_block().error()));
  EXPECT_FALSE(should_enqueue_transport_fallback(
      P2pLane::IntraMachine, P2pError{P2pError::SendFailed{"shm send failed: x"}}));
  EXPECT_FALSE(should_enqueue_transport_fallback(
      P2pLane::IntraMachine, P2pError{P2pError::Other{std::string(kShmWouldBlockPrefix)}}));
}

TEST_F(SendPathTest, InlineOutcomesAndTheFallbackQueue) {
  auto [tx, rx] = vf::mpsc_bounded<TransportSendLoopMsg>(kTransportSendQueueCapacity);
  auto intra = std::make_shared<ScriptedEndpoint>(std::deque<Result>{would_block()});
  auto direct = std::make_shared<ScriptedEndpoint>(std::deque<Result>{would_block()});
  TransportHandle h(intra, direct, tx);

  // Direct: straight to the endpoint, its error unchanged, nothing queued.
  auto d = send(h, req(P2pLane::Direct));
  ASSERT_FALSE(d);
  EXPECT_EQ(direct->async_calls.load(), 1);
  EXPECT_EQ(direct->inline_calls.load(), 0);
  EXPECT_FALSE(rx.try_recv());

  // IntraMachine would block: accepted, queued for the send thread.
  EXPECT_TRUE(send(h, req(P2pLane::IntraMachine, 42)));
  auto queued = rx.try_recv();
  ASSERT_TRUE(queued);
  ASSERT_TRUE(std::holds_alternative<TransportSendReq>(*queued));
  EXPECT_EQ(std::get<TransportSendReq>(*queued).msg_id, 42u);
  EXPECT_EQ(intra->async_calls.load(), 0);

  // Any other shared-memory failure is the caller's.
  TransportHandle h2(std::make_shared<ScriptedEndpoint>(std::deque<Result>{
                         std::unexpected(P2pError{P2pError::SendFailed{"shm loan failed: x"}})}),
                     direct, tx);
  auto other = send(h2, req(P2pLane::IntraMachine));
  ASSERT_FALSE(other);
  EXPECT_FALSE(rx.try_recv());

  // Once the queue is gone, a send that would be queued fails.
  rx.close();
  auto closed = send(h, req(P2pLane::IntraMachine));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().display().find("transport fallback queue closed") != std::string::npos)
      << closed.error().display();
}

TEST_F(SendPathTest, SendThreadRetriesInOrderAndStopsOnShutdown) {
  auto [tx, rx] = vf::mpsc_bounded<TransportSendLoopMsg>(kTransportSendQueueCapacity);
  // The first request would block inline and twice on the thread, then everything goes through.
  auto intra = std::make_shared<ScriptedEndpoint>(
      std::deque<Result>{would_block(), would_block(), would_block(), Result{}});
  std::atomic<int> shutdowns{0};
  TransportHandle h(intra, nullptr, tx, [&]() -> Result {
    shutdowns.fetch_add(1);
    return {};
  });
  vf::ShutdownPoller poller;
  auto thread = spawn_transport_send_thread({std::move(rx), poller, rt_, intra, nullptr});
  ASSERT_TRUE(thread);
  EXPECT_TRUE(send(h, req(P2pLane::IntraMachine, 1)));
  // Queued behind the first, whatever the inline attempt finds.
  EXPECT_TRUE(rt_->block_on(tx.send(TransportSendLoopMsg{req(P2pLane::IntraMachine, 2)})));
  EXPECT_TRUE(*rt_->block_on(h.shutdown()));
  EXPECT_TRUE(*rt_->block_on(h.shutdown()));
  thread->join();
  EXPECT_EQ(intra->delivered, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(shutdowns.load(), 1);
}

// A receiver that never drains must not hold back the sends behind it for ever.
TEST_F(SendPathTest, RequestThatNeverGoesThroughIsDroppedAfterItsBudget) {
  auto [tx, rx] = vf::mpsc_bounded<TransportSendLoopMsg>(kTransportSendQueueCapacity);
  auto stuck = std::make_shared<ScriptedEndpoint>(std::deque<Result>{would_block()});
  vf::ShutdownPoller poller;
  auto thread = spawn_transport_send_thread(
      {std::move(rx), poller, rt_, stuck, nullptr, std::chrono::milliseconds(50)});
  ASSERT_TRUE(thread);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt_->block_on(tx.send(TransportSendLoopMsg{req(P2pLane::IntraMachine, 1)})));
  ASSERT_TRUE(rt_->block_on(tx.send(TransportSendLoopMsg{TransportSendLoopShutdown{}})));
  thread->join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
  EXPECT_GE(stuck->inline_calls.load(), 2);
}

TEST_F(SendPathTest, ShutdownPollerEndsTheRetryLoop) {
  auto [tx, rx] = vf::mpsc_bounded<TransportSendLoopMsg>(kTransportSendQueueCapacity);
  auto stuck = std::make_shared<ScriptedEndpoint>(std::deque<Result>{would_block()});
  vf::ShutdownPoller poller;
  auto thread = spawn_transport_send_thread({std::move(rx), poller, rt_, stuck, nullptr});
  ASSERT_TRUE(thread);
  ASSERT_TRUE(rt_->block_on(tx.send(TransportSendLoopMsg{req(P2pLane::IntraMachine, 1)})));
  ASSERT_TRUE(varnok_testing::eventually([&] { return stuck->inline_calls.load() >= 3; },
                                         std::chrono::seconds(10), std::chrono::milliseconds(1)));
  poller.shutdown();
  thread->join();  // the loop has ended: nothing calls the endpoint any more
}

TEST(TransportIdentity, MemberPortsAndPlanOrder) {
  auto portless = NodeIdentifier::from_member("a", {"10.0.0.1"}, std::nullopt, 5);
  ASSERT_FALSE(portless);
  EXPECT_TRUE(portless.error().get_if<P2pError::NodePortNotReady>());
  auto local = NodeIdentifier::from_member("a", {}, std::nullopt, 5, true);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->port, 0);
  EXPECT_EQ(NodeIdentifier::from_member("a", {}, 0, 5)->port, 0);

  std::vector<DesiredConnTarget> plan{
      {{"b", {}, 1, 1}, P2pLane::IntraMachine},
      {{"a", {}, 2, 1}, P2pLane::Direct},
      {{"a", {}, 1, 9}, P2pLane::IntraMachine},
      {{"a", {}, 1, 1}, P2pLane::Direct},
  };
  std::sort(plan.begin(), plan.end());
  EXPECT_EQ(plan[0].lane, P2pLane::IntraMachine);
  EXPECT_EQ(plan[1].node.port, 1);
  EXPECT_EQ(plan[2].node.port, 2);
  EXPECT_EQ(plan[3].node.id, "b");
}

}  // namespace
}  // namespace communication_core::p2p
