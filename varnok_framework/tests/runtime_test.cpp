#include "varnok_framework/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "varnok_framework/channel.h"
#include "varnok_framework/expected.h"
#include "varnok_framework/runtime_context.h"
#include "varnok_framework/spin_window.h"
#include "varnok_framework/sync.h"
#include "testing/poll.h"
#include "varnok_framework/tests/test_util.h"

namespace varnok_framework {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;
using testing::run;

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

TEST(Runtime, WorkerAndBlockingThreadsAreNamedAndBelongToTheRuntime) {
  auto rt = Runtime::create({.name = "varnok-etcd-client", .worker_threads = 2});
  EXPECT_EQ(rt->num_workers(), 2u);
  EXPECT_EQ(rt->name(), "varnok-etcd-client");
  EXPECT_EQ(Runtime::current(), nullptr);

  auto [name, current] = run(*rt, []() -> Task<std::pair<std::string, Runtime*>> {
    co_return std::pair{thread_name(), Runtime::current()};
  }());
  EXPECT_EQ(name, "varnok-etcd-cli");
  EXPECT_EQ(current, rt.get());

  auto blk = rt->spawn_blocking([] { return std::pair{thread_name(), Runtime::current()}; }).join();
  ASSERT_TRUE(blk.has_value());
  EXPECT_EQ(blk->first, "varnok-etcd-cli");  // "<name>-blk" cut to 15 bytes
  EXPECT_EQ(blk->second, rt.get());

  auto short_rt = Runtime::create({.name = "kv", .worker_threads = 1});
  auto short_blk = short_rt->spawn_blocking([] { return thread_name(); }).join();
  EXPECT_EQ(short_blk.value(), "kv-blk");

  {
    auto guard = rt->enter();
    EXPECT_EQ(Runtime::current(), rt.get());
  }
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(Runtime, TaskSpawningBeforeItsFirstWaitDoesNotDeadlock) {
  // A task that spawns from its very first step, on a worker thread where the new strand is idle;
  // its start must not run inside the parent's spawn call.
  auto rt = make_runtime();
  auto depth = run(*rt, []() -> Task<int> {
    auto inner = spawn([]() -> Task<int> {
      auto innermost = spawn([]() -> Task<int> { co_return 3; }());
      auto v = co_await innermost.async_join();
      co_return v.value();
    }());
    auto v = co_await inner.async_join();
    co_return v.value();
  }());
  EXPECT_EQ(depth, 3);
}

TEST(Runtime, JoinReportsValuesPanicsAndRefusesOnRuntimeThreads) {
  auto rt = make_runtime();
  EXPECT_EQ(rt->spawn([]() -> Task<int> { co_return 42; }()).join().value(), 42);

  auto panicked = rt->spawn([]() -> Task<int> {
                      co_await sleep_for(0ms);
                      panic("broken invariant: x");
                      co_return 0;
                    }())
                      .join();
  ASSERT_FALSE(panicked.has_value());
  EXPECT_EQ(panicked.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(panicked.error().message, "broken invariant: x");
  EXPECT_EQ(fmt::format("{}", panicked.error()), "task panicked: broken invariant: x");

  auto thrown = rt->spawn([]() -> Task<void> {
                    throw std::runtime_error("plain exception");
                    co_return;
                  }())
                    .join();
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(thrown.error().message, "plain exception");

  auto blk = rt->spawn_blocking([]() -> int { panic("in the pool"); }).join();
  ASSERT_FALSE(blk.has_value());
  EXPECT_EQ(blk.error().message, "in the pool");

  // Blocking join from a worker, a blocking-pool thread and an entered thread is refused.
  auto inner_kind = run(*rt, [](Runtime* rt) -> Task<JoinError::Kind> {
    auto h = rt->spawn([]() -> Task<int> { co_return 1; }());
    auto r = h.join();
    co_return r ? JoinError::Kind::Cancelled : r.error().kind;
  }(rt.get()));
  EXPECT_EQ(inner_kind, JoinError::Kind::Refused);
  auto from_pool = rt->spawn_blocking([rt = rt.get()] {
                       return rt->spawn([]() -> Task<int> { co_return 1; }()).join();
                     }).join();
  ASSERT_TRUE(from_pool.has_value());
  ASSERT_FALSE(from_pool->has_value());
  EXPECT_EQ(from_pool->error().kind, JoinError::Kind::Refused);
  {
    auto guard = rt->enter();
    auto h = spawn([]() -> Task<int> { co_return 5; }());
    EXPECT_EQ(h.join().error().kind, JoinError::Kind::Refused);
    EXPECT_EQ(rt->block_on(h.async_join())->value(), 5);
  }
  EXPECT_THROW(spawn([]() -> Task<void> { co_return; }()), Panic);
}

TEST(Runtime, AbortCancelsAtTheNextAwaitAndDroppingTheHandleDetaches) {
  auto rt = make_runtime();
  auto sem = std::make_shared<Semaphore>(1);
  auto [started_tx, started_rx] = oneshot<int>();
  auto h = rt->spawn([](std::shared_ptr<Semaphore> sem, OneshotSender<int> started) -> Task<void> {
    auto permit = co_await sem->acquire();
    started.send(1);
    co_await sleep_for(1h);
  }(sem, std::move(started_tx)));
  run(*rt, [](OneshotReceiver<int> rx) -> Task<void> {
    (void)co_await rx.recv();
  }(std::move(started_rx)));
  EXPECT_EQ(sem->available_permits(), 0u);
  h.abort();
  auto r = h.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Cancelled);
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(sem->available_permits(), 1u);  // the permit went with the task's frame

  // Aborted before it ever ran.
  auto never_ran = rt->spawn(sleep_for(1h));
  never_ran.abort();
  EXPECT_EQ(never_ran.join().error().kind, JoinError::Kind::Cancelled);

  // A detached task keeps running and finishes its work.
  auto [tx, rx] = oneshot<int>();
  {
    auto detached = rt->spawn([](OneshotSender<int> tx) -> Task<void> {
      co_await sleep_for(1ms);
      tx.send(7);
    }(std::move(tx)));
  }
  auto got = run(*rt, [](OneshotReceiver<int> rx) -> Task<std::expected<int, RecvError>> {
    co_return co_await rx.recv();
  }(std::move(rx)));
  EXPECT_EQ(got.value(), 7);
}

TEST(Runtime, CancellingAJoinerLeavesTheTaskRunning) {
  auto rt = make_runtime();
  auto notify = std::make_shared<Notify>();
  auto h = rt->spawn([](std::shared_ptr<Notify> n) -> Task<int> {
    co_await n->notified();
    co_return 9;
  }(notify));
  auto timed_out = run(*rt, [](JoinHandle<int>& h) -> Task<bool> {
    auto r = co_await timeout(1ms, h.async_join());
    co_return !r.has_value();
  }(h));
  EXPECT_TRUE(timed_out);
  EXPECT_FALSE(h.is_finished());
  notify->notify_one();
  EXPECT_EQ(h.join().value(), 9);
}

struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  NoDefault(NoDefault&&) = default;
  int value;
};

TEST(Runtime, TimeoutReturnsTheValueOrNothing) {
  auto rt = make_runtime();
  // Results need neither a default constructor nor a copy.
  auto nd = run(*rt, timeout(1h, []() -> Task<NoDefault> { co_return NoDefault(4); }()));
  EXPECT_EQ(nd->value, 4);
  EXPECT_EQ(rt->spawn([]() -> Task<NoDefault> { co_return NoDefault(6); }()).join()->value, 6);
  auto fast = run(*rt, timeout(1h, []() -> Task<int> { co_return 3; }()));
  EXPECT_EQ(fast, std::optional<int>(3));
  auto slow = run(*rt, timeout(1ms, []() -> Task<int> {
    co_await sleep_for(1h);
    co_return 3;
  }()));
  EXPECT_EQ(slow, std::nullopt);
  auto void_fast = run(*rt, timeout(1h, sleep_for(0ms)));
  EXPECT_TRUE(void_fast.has_value());

  // Aborting a task that waits in a timeout cancels it; it never sees an expired limit.
  auto went_on = std::make_shared<std::atomic<bool>>(false);
  auto [entered_tx, entered_rx] = oneshot<int>();
  auto waiting = rt->spawn([](std::shared_ptr<std::atomic<bool>> flag, OneshotSender<int> entered) -> Task<void> {
    entered.send(1);
    auto r = co_await timeout(1h, sleep_for(1h));
    (void)r;
    flag->store(true);
  }(went_on, std::move(entered_tx)));
  run(*rt, [](OneshotReceiver<int> rx) -> Task<void> {
    (void)co_await rx.recv();
  }(std::move(entered_rx)));
  waiting.abort();
  auto joined = waiting.join();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, JoinError::Kind::Cancelled);
  EXPECT_FALSE(went_on->load());
}

TEST(Runtime, ShutdownAbortsLiveTasksReleasesWhatTheyHoldAndJoinsThreads) {
  auto rt = make_runtime(2);
  auto mutex = std::make_shared<AsyncMutex>();
  auto [tx, rx] = mpsc_bounded<int>(1);
  auto [ready_tx, ready_rx] = oneshot<int>();
  auto parked = rt->spawn(
      [](std::shared_ptr<AsyncMutex> m, Receiver<int> rx, OneshotSender<int> ready) -> Task<void> {
        auto guard = co_await m->lock();
        ready.send(1);
        (void)co_await rx.recv();  // never gets an item
      }(mutex, std::move(rx), std::move(ready_tx)));
  auto looping = rt->spawn([]() -> Task<void> {
    for (;;) co_await sleep_for(100us);
  }());
  auto blocking = rt->spawn_blocking([] { return 1; });
  EXPECT_EQ(blocking.join().value(), 1);
  run(*rt,
      [](OneshotReceiver<int> rx) -> Task<void> { (void)co_await rx.recv(); }(std::move(ready_rx)));

  rt->shutdown();
  rt->shutdown();  // idempotent
  EXPECT_EQ(parked.join().error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(looping.join().error().kind, JoinError::Kind::Cancelled);
  EXPECT_TRUE(mutex->try_lock().has_value());
  EXPECT_TRUE(tx.is_closed());  // the receiver went with the task
  EXPECT_EQ(rt->spawn([]() -> Task<int> { co_return 1; }()).join().error().kind,
            JoinError::Kind::Cancelled);
}

// Handles kept by objects that live longer than the runtime (a detached thread's last reference,
// say) are let go after it is destroyed: whatever way the task ended, that must be safe.
TEST(Runtime, HandlesMayOutliveTheirRuntime) {
  auto rt = make_runtime(2);
  auto done = rt->spawn([]() -> Task<int> { co_return 1; }());
  EXPECT_EQ(done.join().value(), 1);
  auto aborted = rt->spawn([]() -> Task<void> {
    for (;;) co_await sleep_for(1ms);
  }());
  auto dropped = rt->spawn([]() -> Task<void> {
    for (;;) co_await sleep_for(1ms);
  }());
  aborted.abort();
  EXPECT_EQ(aborted.join().error().kind, JoinError::Kind::Cancelled);
  rt->shutdown();
  auto refused = rt->spawn([]() -> Task<int> { co_return 2; }());
  rt.reset();
  EXPECT_EQ(dropped.join().error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(refused.join().error().kind, JoinError::Kind::Cancelled);
  aborted.abort();  // after the runtime is gone: nothing left to reach
}

TEST(Runtime, BlockOnInlineRunsEveryStepOnTheCallingThread) {
  auto rt = make_runtime(2);
  const auto caller = std::this_thread::get_id();
  struct Seen {
    std::vector<std::thread::id> steps;
    Runtime* current = nullptr;
    std::thread::id spawned_on;
  };
  // Resumed by a plain thread, by a worker, and by a timer of the runtime's reactor.
  auto seen = rt->block_on_inline([](Runtime* rt) -> Task<Seen> {
    Seen seen;
    seen.current = Runtime::current();
    seen.steps.push_back(std::this_thread::get_id());
    auto [tx, rx] = oneshot<int>();
    std::jthread sender([tx = std::move(tx)]() mutable { tx.send(1); });
    (void)co_await rx.recv();
    seen.steps.push_back(std::this_thread::get_id());
    auto on_worker = rt->spawn([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
    auto worker = co_await on_worker.async_join();
    seen.spawned_on = worker.value();
    seen.steps.push_back(std::this_thread::get_id());
    co_await sleep_for(1ms);
    seen.steps.push_back(std::this_thread::get_id());
    co_return seen;
  }(rt.get()));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->current, rt.get());
  EXPECT_EQ(seen->steps, std::vector<std::thread::id>(4, caller));
  EXPECT_NE(seen->spawned_on, caller);
  EXPECT_EQ(Runtime::current(), nullptr);

  auto panicked = rt->block_on_inline([]() -> Task<int> {
    panic("inline boom");
    co_return 1;
  }());
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(panicked.error().message, "inline boom");
}

TEST(Runtime, ShutdownCancelsInlineCallsAndRacesTheirEndsSafely) {
  auto rt = make_runtime(2);
  // One call parked for good, cancelled by the shutdown.
  auto [entered_tx, entered_rx] = oneshot<int>();
  std::optional<std::expected<void, JoinError>> parked;
  std::jthread parked_caller([&, entered = std::move(entered_tx)]() mutable {
    parked = rt->block_on_inline([](OneshotSender<int> entered) -> Task<void> {
      auto [tx, rx] = oneshot<int>();
      entered.send(1);
      (void)co_await rx.recv();  // tx is gone with this frame only
      (void)tx;
    }(std::move(entered)));
  });
  // Calls that keep ending while the shutdown aborts them: each abort either cancels its call or
  // arrives after the call's end, and no caller is left waiting.
  std::atomic<int> finished{0};
  std::vector<std::jthread> busy;
  for (int t = 0; t < 3; ++t) {
    busy.emplace_back([&] {
      for (;;) {
        auto r = rt->block_on_inline([]() -> Task<int> {
          co_await sleep_for(0ms);
          co_return 1;
        }());
        if (!r) break;
        finished.fetch_add(1);
      }
    });
  }
  run(*rt, [](OneshotReceiver<int> rx) -> Task<void> { (void)co_await rx.recv(); }(std::move(entered_rx)));
  ASSERT_TRUE(varnok_testing::eventually([&] { return finished.load() > 100; }));
  rt->shutdown();
  parked_caller.join();
  busy.clear();
  ASSERT_TRUE(parked.has_value());
  ASSERT_FALSE(*parked);
  EXPECT_EQ(parked->error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(rt->block_on_inline([]() -> Task<int> { co_return 1; }()).error().kind, JoinError::Kind::Cancelled);
}

TEST(Runtime, ShutdownFromAnOwnThreadPanics) {
  auto rt = make_runtime(1);
  auto r = rt->spawn([](Runtime* rt) -> Task<void> {
               rt->shutdown();
               co_return;
             }(rt.get()))
               .join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Panicked);
}

TEST(Runtime, BlockingPoolGrowsForConcurrentJobs) {
  auto rt = make_runtime(1);
  // Eight jobs that each wait for all eight to have started: only a pool that grows finishes.
  std::atomic<int> started{0};
  std::vector<JoinHandle<bool>> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.push_back(rt->spawn_blocking([&started] {
      started.fetch_add(1);
      auto deadline = std::chrono::steady_clock::now() + testing::kBound;
      while (started.load() < 8) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
      return true;
    }));
  }
  for (auto& j : jobs) EXPECT_TRUE(j.join().value());
}

// VARNOK_TRY / VARNOK_CO_TRY keep call sites short.
std::expected<int, std::string> parse(int x) {
  if (x < 0) return std::unexpected(std::string("negative"));
  return x * 2;
}
std::expected<void, std::string> check(int x) {
  if (x > 100) return std::unexpected(std::string("too big"));
  return {};
}
std::expected<int, std::string> twice(int x) {
  VARNOK_TRY(int a, parse(x));
  VARNOK_TRY(int b, parse(a));
  VARNOK_TRY_VOID(check(b));
  return b;
}
Task<std::expected<int, std::string>> co_twice(int x) {
  VARNOK_CO_TRY(int a, parse(x));
  VARNOK_CO_TRY_VOID(check(a));
  co_return a + 1;
}

TEST(Expected, TryMacrosPropagateErrors) {
  EXPECT_EQ(twice(3).value(), 12);
  EXPECT_EQ(twice(-1).error(), "negative");
  EXPECT_EQ(twice(30).error(), "too big");
  auto rt = make_runtime(1);
  EXPECT_EQ(run(*rt, co_twice(4)).value(), 9);
  EXPECT_EQ(run(*rt, co_twice(-4)).error(), "negative");
  EXPECT_EQ(run(*rt, co_twice(60)).error(), "too big");
}

// A post into a runtime from a thread it does not own is let through until the runtime shuts its
// io_context down and refused after; the runtime's own threads and threads of no runtime pass.
TEST(Runtime, ForeignPostsAreRefusedOnceTheContextIsShutDown) {
  auto rt = make_runtime(2);
  auto context = run(*rt, []() -> Task<std::shared_ptr<void>> {
    EXPECT_TRUE(detail::ForeignPost(detail::current_runtime_context(), true).open());
    co_return detail::current_runtime_context();
  }());
  ASSERT_NE(context, nullptr);
  EXPECT_FALSE(detail::resumes_through(context));  // not a thread of the runtime
  EXPECT_TRUE(detail::ForeignPost(context, true).open());
  EXPECT_TRUE(detail::ForeignPost(nullptr, true).open());
  rt->shutdown();
  EXPECT_FALSE(detail::ForeignPost(context, true).open());
  EXPECT_TRUE(detail::ForeignPost(context, false).open());  // a post that does not go into it
}

// The first worker of a multi-worker runtime spins for new tasks before it blocks. Raw handlers
// that throw reach both workers; afterwards a task spawned from another thread still runs while
// the other worker is held by a task, so neither worker was lost.
TEST(Runtime, BothWorkersRunTasksAfterRawHandlersThrow) {
  auto rt = make_runtime(2);
  for (int i = 0; i < 8; ++i) asio::post(rt->executor(), [] { throw std::runtime_error("raw handler failure"); });
  std::promise<void> release;
  std::atomic<bool> holding{false};
  auto held = rt->spawn([](std::shared_future<void> until, std::atomic<bool>& holding) -> Task<void> {
    holding.store(true);
    until.wait();  // keeps its worker on purpose
    co_return;
  }(release.get_future().share(), holding));
  ASSERT_TRUE(varnok_testing::eventually([&] { return holding.load(); }, 10s));
  std::promise<void> ran;
  std::thread([&] { rt->spawn([](std::promise<void>& ran) -> Task<void> { ran.set_value(); co_return; }(ran)); }).join();
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
  EXPECT_TRUE(held.join().has_value());
}

// Tasks started from another thread while the first worker spins are handed over to it, outside
// asio's loop. What they do there goes on as on a worker inside it: their yields, the tasks they
// spawn and join, and a task that a worker blocks for, which the other worker runs.
TEST(Runtime, TasksHandedToTheSpinningWorkerRunToTheirEnd) {
  auto rt = make_runtime(2);
  int handed_over = 0;
  for (int i = 0; i < 20000 && handed_over < 50; ++i) {
    auto ran = rt->block_on([](Runtime* rt) -> Task<bool> {
      const bool handed = detail::runs_handed_over_work();
      for (int k = 0; k < 3; ++k) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      auto child = rt->spawn([]() -> Task<int> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return 7;
      }());
      auto joined = co_await child.async_join();
      EXPECT_EQ(joined.value_or(0), 7);
      if (handed) {
        // Blocks this worker on purpose, as a misbehaving task would.
        EXPECT_EQ(rt->block_on([]() -> Task<int> { co_return 8; }()).value_or(0), 8);
      }
      co_return handed;
    }(rt.get()));
    ASSERT_TRUE(ran.has_value());
    handed_over += *ran ? 1 : 0;
  }
  EXPECT_EQ(handed_over, 50);
}

// The window doubles after a park a longer spin would have caught, halves after one that outlasted
// the largest window, and stays within its bounds.
TEST(SpinWindow, AdaptsToHowSoonParkedWaitsEnd) {
  struct Case {
    std::vector<std::chrono::microseconds> parks;  // how long each parked wait lasted
    std::chrono::microseconds window;
  };
  const std::vector<Case> cases = {
      {{}, 5us},
      {{30us}, 10us},
      {{30us, 30us, 30us}, 40us},
      {{30us, 30us, 30us, 30us, 30us, 30us, 30us}, 200us},  // capped at the largest window
      {{30us, 30us, 30us, 10ms}, 20us},
      {{10ms, 10ms}, 5us},  // never below the smallest
  };
  for (const auto& c : cases) {
    SpinWindow w(5us, 200us);
    for (auto waited : c.parks) w.parked(SpinWindow::Clock::now() - waited);
    EXPECT_EQ(w.window(), c.window) << c.parks.size() << " parks";
  }
  SpinWindow w(5us, 200us);
  bool ready = false;
  EXPECT_FALSE(w.spin(SpinWindow::Clock::now(), [&] { return ready; }));
  ready = true;
  EXPECT_TRUE(w.spin(SpinWindow::Clock::now() - 1s, [&] { return ready; }));
}

}  // namespace
}  // namespace varnok_framework
