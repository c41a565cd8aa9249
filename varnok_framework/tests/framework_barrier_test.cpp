// Pre-shutdown barrier.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>

#include "varnok_framework/channel.h"
#include "varnok_framework/pre_shutdown.h"
#include "varnok_framework/tests/framework_test_support.h"

namespace varnok_framework {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::make_runtime;
using testing::run;

using WaitResult = std::expected<void, PreShutdownError>;

std::string error_of(const WaitResult& r) { return r ? std::string("<ok>") : r.error().detail; }

TEST(PreShutdownBarrier, WithoutParticipantsCompletesAtOnce) {
  auto rt = make_runtime();
  PreShutdownBarrier barrier;
  EXPECT_TRUE(barrier.request());
  EXPECT_TRUE(run(*rt, barrier.request_and_wait()).has_value());
  EXPECT_TRUE(barrier.request());  // completed
  auto late = barrier.register_participant("late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().detail,
            "framework pre-shutdown already started; cannot register dependent late");
}

// Runs request_and_wait and, once it has taken its baseline and is waiting, `action` (both on the
// calling task's strand, the call first).
Task<WaitResult> while_waiting(PreShutdownBarrier& barrier, std::function<void()> action) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (barrier.request_and_wait() && [](std::function<void()> f) -> Task<void> {
    f();
    co_return;
  }(std::move(action)));
}

// A dependent that fails twice and then finishes; the owner retries until it completes.
TEST(PreShutdownBarrier, ReportsFailedAttemptsAndLetsARetryFinish) {
  auto rt = make_runtime();
  PreShutdownBarrier barrier;
  auto p = barrier.register_participant("fs").value();
  EXPECT_FALSE(barrier.request());
  EXPECT_TRUE(run(*rt, p.wait_requested()).has_value());
  EXPECT_EQ(error_of(run(*rt, while_waiting(barrier, [&] { p.report_attempt_failure("e1"); }))),
            "dependent fs pre-shutdown attempt 1 failed: e1");
  EXPECT_EQ(error_of(run(*rt, while_waiting(barrier, [&] { p.report_attempt_failure("e2"); }))),
            "dependent fs pre-shutdown attempt 2 failed: e2");
  EXPECT_TRUE(run(*rt, while_waiting(barrier, [&] { std::move(p).finish(); })).has_value());
  EXPECT_TRUE(barrier.request());
  EXPECT_TRUE(run(*rt, barrier.request_and_wait()).has_value());
}

// A failure reported before the call began is not reported again: the call waits for the next.
TEST(PreShutdownBarrier, OldFailuresAreNotReportedAgain) {
  auto rt = make_runtime();
  PreShutdownBarrier barrier;
  auto p = barrier.register_participant("kv").value();
  p.report_attempt_failure("a");
  p.report_attempt_failure("b");
  auto waiting = rt->spawn(barrier.request_and_wait());
  EXPECT_TRUE(run(*rt, p.wait_requested()).has_value());
  auto early = rt->block_on(timeout(100ms, [](JoinHandle<WaitResult>& h) -> Task<void> {
    (void)co_await h.async_join();
  }(waiting)));
  EXPECT_FALSE(early.value().has_value()) << "the call returned an old failure";
  p.report_attempt_failure("c");
  auto joined = rt->block_on(waiting.async_join());
  EXPECT_EQ(error_of(joined.value().value()), "dependent kv pre-shutdown attempt 3 failed: c");
  std::move(p).finish();
}

TEST(PreShutdownBarrier, FailuresOfSeveralParticipantsJoinInRegistrationOrder) {
  auto rt = make_runtime();
  PreShutdownBarrier barrier;
  auto a = barrier.register_participant("a").value();
  auto b = barrier.register_participant("b").value();
  EXPECT_EQ(error_of(run(*rt, while_waiting(barrier,
                                            [&] {
                                              b.report_attempt_failure("late disk");
                                              a.report_attempt_failure("no peer");
                                            }))),
            "dependent a pre-shutdown attempt 1 failed: no peer; dependent b pre-shutdown "
            "attempt 1 failed: late disk");
  std::move(a).finish();
  std::move(b).finish();
  EXPECT_TRUE(run(*rt, barrier.request_and_wait()).has_value());
}

// A participant dropped without finish counts as finished (with a warning), so shutdown can end.
TEST(PreShutdownBarrier, DroppedParticipantsCountAsFinished) {
  auto rt = make_runtime();
  LogCapture logs;
  PreShutdownBarrier barrier;
  {
    auto abandoned = barrier.register_participant("abandoned").value();
    auto done = barrier.register_participant("done").value();
    std::move(done).finish();
  }
  EXPECT_TRUE(run(*rt, barrier.request_and_wait()).has_value());
  EXPECT_EQ(logs.count_containing("WARN varnok_framework_compiled::shutdown: pre-shutdown "
                                  "participant abandoned dropped without finish"),
            1u);
  EXPECT_EQ(logs.count_containing("participant done dropped"), 0u);
}

TEST(PreShutdownBarrier, WaitRequestedOutcomes) {
  auto rt = make_runtime();
  {
    PreShutdownBarrier barrier;
    auto p = barrier.register_participant("x").value();
    barrier.request();
    EXPECT_TRUE(run(*rt, p.wait_requested()).has_value());
    std::move(p).finish();
  }
  std::optional<PreShutdownParticipant> orphan;
  {
    PreShutdownBarrier barrier;
    orphan.emplace(barrier.register_participant("orphan").value());
  }
  EXPECT_EQ(error_of(run(*rt, orphan->wait_requested())),
            "framework dropped before requesting dependent orphan pre-shutdown");
  std::move(*orphan).finish();
}

TEST(PreShutdownBarrier, MisuseOfAParticipantPanics) {
  PreShutdownBarrier barrier;
  auto p = barrier.register_participant("p").value();
  std::move(p).finish();
  auto panic_text = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const Panic& e) {
      return e.message();
    }
    return "<no panic>";
  };
  EXPECT_EQ(panic_text([&] { p.report_attempt_failure("x"); }),
            "finished pre-shutdown participant reported failure");
  EXPECT_EQ(panic_text([&] { std::move(p).finish(); }), "pre-shutdown participant finished twice");
}

}  // namespace
}  // namespace varnok_framework
