// The shutdown owner of a KvClient's framework, over a framework whose shutdown fails on demand.
#include "varnok_native/kv_shutdown.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/log_capture.h"
#include "testing/poll.h"

namespace varnok_native {
namespace {

using varnok_framework::Task;

struct FakeFramework {
  struct State {
    std::mutex mu;
    int failures_left = 0;
    int shutdown_calls = 0;
    int pre_shutdown_requests = 0;
    int running = 0;
    int max_running = 0;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  Task<std::expected<void, std::string>> shutdown() const {
    auto st = state;
    int call = 0;
    {
      std::lock_guard lock(st->mu);
      call = ++st->shutdown_calls;
      st->max_running = std::max(st->max_running, ++st->running);
    }
    co_await varnok_framework::sleep_for(std::chrono::milliseconds(1));
    bool fail = false;
    {
      std::lock_guard lock(st->mu);
      --st->running;
      if (st->failures_left > 0) {
        --st->failures_left;
        fail = true;
      }
    }
    if (fail) co_return std::unexpected("attempt " + std::to_string(call) + " failed");
    co_return std::expected<void, std::string>{};
  }
  void request_pre_shutdown() const {
    std::lock_guard lock(state->mu);
    ++state->pre_shutdown_requests;
  }
  int calls() const {
    std::lock_guard lock(state->mu);
    return state->shutdown_calls;
  }
};

using Owner = BasicKvFrameworkShutdown<FakeFramework>;

class KvShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override { varnok_testing::LogCapture::instance().start("varnok_native::kv_shutdown"); }
  void TearDown() override { varnok_testing::LogCapture::instance().stop(); }

  template <class T>
  T run(Task<T> task) {
    auto outcome = runtime_->block_on(std::move(task));
    EXPECT_TRUE(outcome.has_value());
    return std::move(*outcome);
  }

  std::shared_ptr<varnok_framework::Runtime> runtime_ =
      varnok_framework::Runtime::create({.name = "kv-shutdown-test", .worker_threads = 2});
};

std::vector<varnok_testing::LogCapture::Line> warnings() { return varnok_testing::LogCapture::instance().lines(); }

TEST_F(KvShutdownTest, ASuccessfulFirstAttemptFinishes) {
  FakeFramework fw;
  auto owner = Owner::create(*runtime_, fw);
  EXPECT_EQ(owner.progress(), KvShutdownProgress{});
  EXPECT_FALSE(owner.requested());
  EXPECT_TRUE(run(owner.shutdown_attempt()));
  EXPECT_EQ(owner.progress(), KvShutdownProgress{KvShutdownProgress::Finished{}});
  EXPECT_TRUE(owner.requested());
  EXPECT_EQ(fw.calls(), 1);
  EXPECT_TRUE(run(owner.shutdown_attempt()));  // at once after Finished
  EXPECT_EQ(fw.calls(), 1);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(KvShutdownTest, FailedAttemptsAreRetriedOneAtATimeAndLoggedAtPowersOfTwo) {
  FakeFramework fw;
  fw.state->failures_left = 3;
  auto owner = Owner::create(*runtime_, fw);
  EXPECT_TRUE(run(owner.wait_until_finished()));
  EXPECT_EQ(fw.calls(), 4);
  EXPECT_EQ(fw.state->max_running, 1);
  const varnok_testing::LogCapture::Line warn{varnok_util::log::Level::Warn,
                                              "KV framework shutdown attempt failed; background owner will retry"};
  EXPECT_EQ(warnings(), (std::vector<varnok_testing::LogCapture::Line>{warn, warn}));
}

TEST_F(KvShutdownTest, AnAttemptReportsOnlyAFailureNewerThanItsCall) {
  FakeFramework fw;
  fw.state->failures_left = 1000000;
  auto owner = Owner::create(*runtime_, fw);
  auto first = run(owner.shutdown_attempt());
  EXPECT_EQ(first, std::unexpected(std::string("attempt 1 failed")));
  ASSERT_TRUE(varnok_testing::eventually([&] { return fw.calls() >= 5; }));
  const auto before = std::get<KvShutdownProgress::Failed>(owner.progress().value).attempt;
  auto later = run(owner.shutdown_attempt());
  ASSERT_FALSE(later);
  EXPECT_GT(std::stoi(later.error().substr(8)), static_cast<int>(before)) << later.error();
  {
    std::lock_guard lock(fw.state->mu);
    fw.state->failures_left = 0;
  }
  EXPECT_TRUE(run(owner.wait_until_finished()));
}

TEST_F(KvShutdownTest, RequestsSetTheFlagAndAskForPreShutdownEachTime) {
  FakeFramework fw;
  fw.state->failures_left = 1000000;  // keeps the framework in the slot
  auto owner = Owner::create(*runtime_, fw);
  std::thread a([&] { owner.request(); });
  std::thread b([&] { owner.request(); });
  a.join();
  b.join();
  EXPECT_TRUE(owner.requested());
  std::lock_guard lock(fw.state->mu);
  EXPECT_EQ(fw.state->pre_shutdown_requests, 2);
}

TEST_F(KvShutdownTest, WithoutARequestTheOwnerEndsWhenTheLastHandleGoes) {
  FakeFramework fw;
  {
    auto owner = Owner::create(*runtime_, fw);
    auto copy = owner;
  }
  // The owner's and the slot's framework handles are released: only `fw` is left.
  EXPECT_TRUE(varnok_testing::eventually([&] { return fw.state.use_count() == 1; }));
  EXPECT_EQ(fw.calls(), 0);
}

}  // namespace
}  // namespace varnok_native
