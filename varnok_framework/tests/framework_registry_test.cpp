// Task registry, view spawn handles and the async panic channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "varnok_framework/async_panic.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/shutdown.h"
#include "varnok_framework/task_registry.h"
#include "testing/poll.h"
#include "varnok_framework/tests/framework_test_support.h"

namespace varnok_framework {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::make_runtime;
using testing::run;
using testing::TestFramework;

constexpr auto kRegistryTarget = "INFO varnok_framework_compiled::task_registry: ";

// Tasks that run until the test releases them (a stopped poller is a latch that stays open).
Task<void> wait_for(ShutdownWaiter release) { co_await release.wait(); }

TEST(TaskRegistry, JoinsRunningTasksAtStopUnderUniqueNames) {
  auto rt = make_runtime();
  LogCapture logs;
  ShutdownPoller release;
  TaskRegistryHandle registry = [&] {
    auto enter = rt->enter();
    return TaskRegistry::start_background(1h);
  }();
  registry.register_task("worker", rt->spawn(wait_for(release.waiter())));
  registry.register_task("worker", rt->spawn(wait_for(release.waiter())));

  auto stopping = rt->spawn(registry.stop_and_join());
  // The stop waits for both tasks.
  EXPECT_FALSE(rt->block_on(timeout(100ms,
                                    [](JoinHandle<void>& h) -> Task<void> {
                                      (void)co_await h.async_join();
                                    }(stopping)))
                   .value()
                   .has_value());
  release.shutdown();
  ASSERT_TRUE(rt->block_on(timeout(5s, stopping.async_join())).value().has_value());

  auto lines = logs.snapshot();
  EXPECT_EQ(logs.count_containing(std::string(kRegistryTarget) +
                                  "task_registry reaper stopping: joining remaining tasks: 2"),
            1u);
  std::vector<std::string> joined_names;
  for (const auto& l : lines) {
    const std::string prefix = std::string(kRegistryTarget) + "task_registry joined task: ";
    if (l.rfind(prefix, 0) == 0) joined_names.push_back(l.substr(prefix.size()));
  }
  ASSERT_EQ(joined_names.size(), 2u);
  EXPECT_NE(joined_names[0], joined_names[1]);
  for (const auto& n : joined_names) {
    // "worker-" + 36-character UUID, then " elapsed_ms=<n>"
    EXPECT_EQ(n.rfind("worker-", 0), 0u) << n;
    EXPECT_EQ(n.find(" elapsed_ms="), 7u + 36u) << n;
  }
  EXPECT_EQ(logs.count_containing("task_registry reaper stopped"), 1u);
  // The reaper is gone: a second stop returns at once.
  EXPECT_TRUE(rt->block_on(timeout(5s, registry.stop_and_join())).value().has_value());
}

// Ended tasks are swept at the next tick; a failed one is logged with its name and message.
TEST(TaskRegistry, SweepsEndedTasksAndLogsFailures) {
  auto rt = make_runtime();
  LogCapture logs;
  TaskRegistryHandle registry = [&] {
    auto enter = rt->enter();
    return TaskRegistry::start_background(20ms);
  }();
  // Ended before it is registered, so the sweep that reports "broken" has it too.
  auto fine = rt->spawn([]() -> Task<void> { co_return; }());
  ASSERT_TRUE(varnok_testing::eventually([&] { return fine.is_finished(); }));
  registry.register_task("fine", std::move(fine));
  registry.register_task("broken", rt->spawn([]() -> Task<void> {
    panic("disk on fire");
    co_return;
  }()));
  EXPECT_TRUE(varnok_testing::eventually([&] {
    return logs.count_containing("WARN varnok_framework_compiled::task_registry: task_registry "
                                 "task broken-") > 0;
  }));
  EXPECT_EQ(logs.count_containing("disk on fire"), 1u);
  ASSERT_TRUE(rt->block_on(timeout(5s, registry.stop_and_join())).value().has_value());
  EXPECT_EQ(logs.count_containing("joining remaining tasks: 0"), 1u);
  EXPECT_EQ(logs.count_containing("task_registry joining task"), 0u);
}

// Two stops in one batch: the earlier waiter is released, the later one acknowledged after the
// join. The only worker is held busy while both are queued.
TEST(TaskRegistry, SecondStopInABatchReleasesTheFirst) {
  auto rt = make_runtime(1);
  ShutdownPoller release;
  TaskRegistryHandle registry = [&] {
    auto enter = rt->enter();
    return TaskRegistry::start_background(1h);
  }();
  registry.register_task("long", rt->spawn(wait_for(release.waiter())));

  // Holds the only worker until released (a plain blocking wait, on purpose).
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool blocking = false, unblock = false;
  } hold;
  auto hog = rt->spawn([](Hold* h) -> Task<void> {
    std::unique_lock lock(h->mu);
    h->blocking = true;
    h->cv.notify_all();
    h->cv.wait(lock, [h] { return h->unblock; });
    co_return;
  }(&hold));
  {
    std::unique_lock lock(hold.mu);
    hold.cv.wait(lock, [&] { return hold.blocking; });
  }
  auto first = rt->spawn(registry.stop_and_join());
  auto second = rt->spawn(registry.stop_and_join());
  {
    std::lock_guard lock(hold.mu);
    hold.unblock = true;
  }
  hold.cv.notify_all();
  ASSERT_TRUE(rt->block_on(timeout(5s, first.async_join())).value().has_value());
  EXPECT_FALSE(second.is_finished());
  release.shutdown();
  EXPECT_TRUE(rt->block_on(timeout(5s, second.async_join())).value().has_value());
  (void)hog.join();
}

TEST(ViewSpawnHandle, DroppedHandlesAreJoinedAtShutdownAwaitedOnesAreNot) {
  auto rt = make_runtime();
  LogCapture logs;
  auto fw = std::make_shared<TestFramework>(rt, 0, 1h);
  ModuleView<TestFramework> view(fw, "Demo");
  ShutdownPoller release;

  auto awaited = view.spawn("awaited", []() -> Task<void> { co_return; }());
  run(*rt, awaited.join());
  { auto dropped = view.spawn("dropped", wait_for(release.waiter())); }

  auto stopping = rt->spawn(fw->stop_task_registry());
  // Released only once the reaper is stopping: a tick that comes first would sweep an ended task.
  EXPECT_TRUE(varnok_testing::eventually(
      [&] { return logs.count_containing("task_registry reaper stopping") > 0; }, 10s, 1ms));
  release.shutdown();
  ASSERT_TRUE(rt->block_on(timeout(5s, stopping.async_join())).value().has_value());
  EXPECT_EQ(logs.count_containing("task_registry joining task: dropped-"), 1u);
  EXPECT_EQ(logs.count_containing("awaited"), 0u);

  // After the registry stopped, a let-go handle leaves its task running unrecorded.
  auto after = std::make_shared<std::atomic<bool>>(false);
  {
    auto late = view.spawn("late", [](std::shared_ptr<std::atomic<bool>> f) -> Task<void> {
      f->store(true);
      co_return;
    }(after));
  }
  EXPECT_TRUE(varnok_testing::eventually([&] { return after->load(); }, 10s, 1ms));
}

TEST(ViewSpawnHandle, SpawnThroughAViewOfAGoneFrameworkPanics) {
  auto rt = make_runtime();
  ModuleView<TestFramework> named;
  ModuleView<TestFramework> unnamed;
  {
    auto fw = std::make_shared<TestFramework>(rt, 0, 1h);
    named = ModuleView<TestFramework>(fw, "ClusterManager");
    unnamed = ModuleView<TestFramework>(fw);
    run(*rt, fw->stop_task_registry());
  }
  auto panic_text = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const Panic& e) {
      return e.message();
    }
    return "<no panic>";
  };
  EXPECT_EQ(panic_text([&] { (void)named.spawn("t", []() -> Task<void> { co_return; }()); }),
            "view of module ClusterManager has been dropped before spawn");
  EXPECT_EQ(panic_text([&] { (void)unnamed.spawn("t", []() -> Task<void> { co_return; }()); }),
            "view of module has been dropped before spawn");
  EXPECT_EQ(panic_text([&] { (void)named.upgrade_for_dependency("P2pModule"); }),
            "view of module ClusterManager has been dropped when accessing dependency P2pModule");
  EXPECT_EQ(panic_text([&] { (void)named.register_shutdown_poller(); }),
            "view of module ClusterManager has been dropped before register_shutdown_poller");
}

TEST(AsyncPanic, NumberedMessagesEndTheOwnersWait) {
  auto rt = make_runtime();
  auto fw = std::make_shared<TestFramework>(rt, 0, 1h);
  ModuleView<TestFramework> view(fw, "MasterKvRouter");
  view.async_panic("node id mismatch");
  view.async_panic("second");

  // Numbers follow the raise order; each raise is its own task, so delivery order is free.
  std::vector<std::string> received;
  for (int i = 0; i < 2; ++i) {
    auto owner = rt->block_on(fw->panic_recv().recv_and_panic());
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().kind, JoinError::Kind::Panicked);
    received.push_back(owner.error().message);
  }
  std::sort(received.begin(), received.end());
  EXPECT_NE(received[0].find("async_panic received: async_panic_0: node id mismatch"),
            std::string::npos) << received[0];
  EXPECT_NE(received[1].find("async_panic received: async_panic_1: second"), std::string::npos)
      << received[1];
  run(*rt, fw->stop_task_registry());
}

TEST(AsyncPanic, DeliveringTaskAlwaysEndsInAPanic) {
  auto rt = make_runtime();
  auto [send, recv] = new_async_panic();
  auto delivered = send.spawn_on(*rt, "m").join();
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().kind, JoinError::Kind::Panicked);
  EXPECT_NE(delivered.error().message.find("async_panic_0: m"), std::string::npos);

  { auto gone = std::move(recv); }
  auto undelivered = send.spawn_on(*rt, "nobody listens").join();
  ASSERT_FALSE(undelivered);
  EXPECT_EQ(undelivered.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(undelivered.error().message.find("nobody listens"), std::string::npos);
}

}  // namespace
}  // namespace varnok_framework
