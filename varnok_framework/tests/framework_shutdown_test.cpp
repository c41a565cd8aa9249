// Shutdown poller/waiter and shutdown gate.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "varnok_framework/shutdown.h"
#include "varnok_framework/shutdown_gate.h"
#include "varnok_framework/tests/framework_test_support.h"

namespace varnok_framework {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::make_runtime;
using testing::run;

// Completes `task` within a generous bound, or reports that it hung.
bool completes(Runtime& rt, Task<void> task, std::chrono::milliseconds bound = 5s) {
  return run(rt, timeout(bound, std::move(task))).has_value();
}

TEST(ShutdownPoller, StopsOnceAndLogsAsSpecified) {
  LogCapture logs;
  ShutdownPoller poller;
  EXPECT_EQ(logs.count_containing("DEBUG varnok_framework_compiled::shutdown: ShutdownPoller "
                                  "created with running=true, shutdown_ptr="),
            1u);
  EXPECT_TRUE(poller.is_running());
  EXPECT_EQ(logs.count_containing("detected running=false"), 0u);

  poller.shutdown();
  poller.shutdown();  // changes nothing, logs nothing
  EXPECT_EQ(logs.count_containing("INFO varnok_framework_compiled::shutdown: ShutdownPoller: "
                                  "setting running to false, system shutting down"),
            1u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(poller.is_running());
  EXPECT_EQ(logs.count_containing("ShutdownPoller: detected running=false, system shutting "
                                  "down, shutdown_ptr="),
            3u);
}

TEST(ShutdownPoller, WaitsAfterTheStopCompleteAtOnce) {
  auto rt = make_runtime();
  ShutdownPoller poller;
  poller.shutdown();
  auto waiter = poller.waiter();
  waiter.wait_sync();
  EXPECT_TRUE(completes(*rt, poller.wait_stopped(), 1s));
  EXPECT_TRUE(completes(*rt, waiter.wait(), 1s));
}

// The stop may land before, between or after the waiter's checks; every waiter wakes.
TEST(ShutdownPoller, WaiterRacingShutdownAlwaysWakes) {
  auto rt = make_runtime(4);
  for (int round = 0; round < 200; ++round) {
    ShutdownPoller poller;
    std::atomic<int> woken{0};
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(rt->spawn([](ShutdownWaiter w, std::atomic<int>& n) -> Task<void> {
        co_await w.wait();
        n.fetch_add(1);
      }(poller.waiter(), woken)));
    }
    std::thread blocking([&] {
      poller.waiter().wait_sync();
      woken.fetch_add(1);
    });
    poller.shutdown();
    blocking.join();
    for (auto& t : tasks) {
      auto joined = rt->block_on(timeout(5s, t.async_join()));
      ASSERT_TRUE(joined && joined->has_value()) << "a waiter missed the stop in round " << round;
    }
    EXPECT_EQ(woken.load(), 5);
  }
}

TEST(ShutdownGate, QuiescenceFollowsTheLastGuard) {
  auto rt = make_runtime();
  ShutdownGate gate;
  EXPECT_TRUE(completes(*rt, gate.wait_for_quiescence(), 1s));  // accepting, no guard

  auto first = gate.try_guard();
  auto second = gate.try_guard();
  ASSERT_TRUE(first && second);
  gate.stop_admission();
  EXPECT_FALSE(gate.is_accepting());
  EXPECT_TRUE(gate.is_stopped());
  EXPECT_FALSE(gate.try_guard());
  EXPECT_EQ(gate.active(), 2u);  // earlier guards stay valid

  auto quiescent = rt->spawn(gate.wait_for_quiescence());
  first.reset();
  EXPECT_FALSE(completes(
      *rt, [](JoinHandle<void>& h) -> Task<void> { (void)co_await h.async_join(); }(quiescent),
      100ms))
      << "quiescence reported while a guard lives";
  second.reset();
  EXPECT_TRUE(completes(*rt, [](JoinHandle<void> h) -> Task<void> {
    (void)co_await h.async_join();
  }(std::move(quiescent))));
  EXPECT_EQ(gate.active(), 0u);
}

TEST(ShutdownGate, StopWaitersWakeOnceAndLaterWaitsAreImmediate) {
  auto rt = make_runtime();
  ShutdownGate gate;
  const varnok_framework::AsyncStopSignal& signal = gate;
  auto waiting = rt->spawn(signal.wait_stopped());
  gate.stop_admission();
  gate.stop_admission();
  EXPECT_TRUE(rt->block_on(timeout(5s, waiting.async_join())).value().has_value());
  EXPECT_TRUE(completes(*rt, gate.wait_stopped(), 1s));
  EXPECT_TRUE(completes(*rt, signal.wait_stopped(), 1s));
  EXPECT_TRUE(signal.is_stopped());
}

TEST(ShutdownGate, GuardWhileRunningRefusesAfterThePollerStops) {
  LogCapture logs;
  ShutdownGate gate;
  ShutdownPoller poller;
  EXPECT_TRUE(gate.try_guard_while_running(poller));
  EXPECT_EQ(gate.active(), 0u);
  poller.shutdown();
  EXPECT_FALSE(gate.try_guard_while_running(poller));
  EXPECT_TRUE(gate.is_accepting());
  EXPECT_EQ(gate.active(), 0u);
  EXPECT_EQ(logs.count_containing("ShutdownPoller: detected running=false"), 1u);
}

// Once stop_admission has returned and the gate has been quiescent, no guard can appear.
TEST(ShutdownGate, AdmissionRacingStopNeverLeaksAGuard) {
  auto rt = make_runtime();
  for (int round = 0; round < 50; ++round) {
    ShutdownGate gate;
    std::atomic<bool> stopped_and_quiet{false};
    std::atomic<int> violations{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          auto g = gate.try_guard();
          if (g && stopped_and_quiet.load()) violations.fetch_add(1);
        }
      });
    }
    gate.stop_admission();
    ASSERT_TRUE(completes(*rt, gate.wait_for_quiescence()));
    stopped_and_quiet.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(gate.active(), 0u);
  }
}

}  // namespace
}  // namespace varnok_framework
