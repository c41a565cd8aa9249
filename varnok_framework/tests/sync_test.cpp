#include "varnok_framework/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>
#include <thread>

#include "testing/poll.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/tests/test_util.h"

namespace varnok_framework {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::make_runtime;
using testing::run;

// True when `task` is still waiting once it has run as far as it can; `rt` has one worker.
template <class T>
bool still_waiting(Runtime& rt, JoinHandle<T>& h) {
  varnok_testing::settle(rt);
  return !h.is_finished();
}

TEST(Notify, NotifyOneStoresOnePermitAndNotifyWaitersStoresNone) {
  auto rt = make_runtime(1);
  Notify n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  run(*rt, n.notified());
  auto waiter = rt->spawn(n.notified());
  EXPECT_TRUE(still_waiting(*rt, waiter));
  n.notify_waiters();
  EXPECT_TRUE(waiter.join().has_value());
  auto later = rt->spawn(n.notified());
  EXPECT_TRUE(still_waiting(*rt, later));  // notify_waiters left no permit
  n.notify_one();
  EXPECT_TRUE(later.join().has_value());
}

// A notify_one that reaches a waiter as its race is lost must not vanish: it passes to the
// next waiter or back into the permit. The notifier waits for each wake-up to be seen.
TEST(Notify, NotifiedRacedWithATimerLosesNoWakeUp) {
  auto rt = make_runtime(4);
  constexpr int kRounds = 500;
  auto n = std::make_shared<Notify>();
  auto [ack_tx, ack_rx] = mpsc_unbounded<int>();
  auto waiter = rt->spawn([](std::shared_ptr<Notify> n, UnboundedSender<int> ack) -> Task<int> {
    int timeouts = 0;
    std::minstd_rand rng(4);
    for (int seen = 0; seen < kRounds;) {
      auto r = co_await (n->notified() || sleep_for(std::chrono::microseconds(rng() % 20)));
      if (r.index() == 1) {
        ++timeouts;
        continue;
      }
      ++seen;
      (void)ack.send(seen);
    }
    co_return timeouts;
  }(n, std::move(ack_tx)));
  std::thread notifier([&, rx = std::move(ack_rx)]() mutable {
    std::minstd_rand rng(5);
    for (int i = 0; i < kRounds; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30));
      n->notify_one();
      auto deadline = std::chrono::steady_clock::now() + testing::kBound;
      while (!rx.try_recv() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    }
  });
  notifier.join();
  auto timeouts = waiter.join();
  ASSERT_TRUE(timeouts.has_value());
  EXPECT_GT(*timeouts, 0);
}

// Both sides of a race ready at once: the left one wins, and what the losing right side had
// already taken (a permit, the lock, a slot) is handed back.
TEST(Race, LoserThatWasAlreadyGrantedGivesItBack) {
  auto rt = make_runtime(2);
  auto n = std::make_shared<Notify>();
  auto sem = std::make_shared<Semaphore>(2);
  auto m = std::make_shared<AsyncMutex>();
  auto l = std::make_shared<RwLock>();
  auto [stx, srx] = mpsc_bounded<int>(1);
  auto [otx, orx] = oneshot<int>();
  n->notify_one();
  otx.send(5);
  auto intact = run(*rt, [](std::shared_ptr<Notify> n, std::shared_ptr<Semaphore> sem,
                            std::shared_ptr<AsyncMutex> m, std::shared_ptr<RwLock> l,
                            Sender<int>& stx, OneshotReceiver<int>& orx) -> Task<std::vector<bool>> {
    auto [tx, rx] = mpsc_unbounded<int>();
    for (int i = 0; i < 6; ++i) (void)tx.send(i);
    // Each round: the ready receive on the left wins over the ready operation on the right.
    auto left_wins = [](auto r) { return r.index() == 0; };
    std::vector<bool> out;
    out.push_back(left_wins(co_await (rx.recv() || n->notified())));
    out.push_back(left_wins(co_await (rx.recv() || sem->acquire(2))));
    out.push_back(left_wins(co_await (rx.recv() || m->lock())));
    out.push_back(left_wins(co_await (rx.recv() || l->write())));
    out.push_back(left_wins(co_await (rx.recv() || stx.send(1))));
    out.push_back(left_wins(co_await (rx.recv() || orx.recv())));
    out.push_back((co_await timeout(testing::kBound, n->notified())).has_value());
    co_return out;
  }(n, sem, m, l, stx, orx));
  EXPECT_EQ(intact, std::vector<bool>(7, true));
  EXPECT_EQ(sem->available_permits(), 2u);
  EXPECT_TRUE(m->try_lock().has_value());
  EXPECT_TRUE(l->try_write().has_value());
  EXPECT_TRUE(stx.try_send(2).has_value());
  EXPECT_EQ(srx.try_recv().value(), 2);
  EXPECT_EQ(orx.try_recv().value(), 5);
}

TEST(AsyncMutex, ExcludesAndHandsOverInOrderWhenLockRacesATimer) {
  auto rt = make_runtime(4);
  auto m = std::make_shared<AsyncMutex>();
  int counter = 0;  // guarded by m; TSAN checks the exclusion
  std::atomic<int> timeouts{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 6; ++t) {
    tasks.push_back(rt->spawn([](std::shared_ptr<AsyncMutex> m, int& counter,
                                 std::atomic<int>& timeouts, int t) -> Task<void> {
      std::minstd_rand rng(t);
      for (int done = 0; done < 300;) {
        auto r = co_await (m->lock() || sleep_for(std::chrono::microseconds(rng() % 10)));
        if (r.index() == 1) {
          timeouts.fetch_add(1);
          continue;
        }
        auto guard = std::move(std::get<0>(r));
        int before = counter;
        if (rng() % 4 == 0) co_await sleep_for(5us);
        counter = before + 1;
        ++done;
      }
    }(m, counter, timeouts, t)));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.join().has_value());
  EXPECT_EQ(counter, 6 * 300);
  EXPECT_GT(timeouts.load(), 0);
  EXPECT_TRUE(m->try_lock().has_value());  // nothing leaked the lock
}

TEST(AsyncMutex, GuardIsReleasedWhenTheTaskHoldingItIsAborted) {
  auto rt = make_runtime(1);
  auto m = std::make_shared<AsyncMutex>();
  auto l = std::make_shared<RwLock>();
  auto [tx, rx] = oneshot<int>();
  auto holder = rt->spawn([](std::shared_ptr<AsyncMutex> m, std::shared_ptr<RwLock> l,
                             OneshotSender<int> locked) -> Task<void> {
    auto g = co_await m->lock();
    auto w = co_await l->write();
    locked.send(1);
    co_await sleep_for(1h);
  }(m, l, std::move(tx)));
  (void)run(*rt, rx.recv());
  auto waiter = rt->spawn(
      [](std::shared_ptr<AsyncMutex> m) -> Task<void> { auto g = co_await m->lock(); }(m));
  EXPECT_TRUE(still_waiting(*rt, waiter));
  EXPECT_FALSE(l->try_read().has_value());
  holder.abort();
  EXPECT_TRUE(waiter.join().has_value());
  EXPECT_TRUE(l->try_write().has_value());
}

TEST(RwLock, ReadersShareAQueuedWriterHoldsBackLaterReaders) {
  auto rt = make_runtime(1);
  auto l = std::make_shared<RwLock>();
  auto r1 = l->try_read();
  auto r2 = run(*rt, l->read());  // readers share
  ASSERT_TRUE(r1.has_value());
  auto writer = rt->spawn(l->write());
  EXPECT_TRUE(still_waiting(*rt, writer));
  auto late_reader = rt->spawn(l->read());
  EXPECT_TRUE(still_waiting(*rt, late_reader));  // writer-preferring: queued behind the writer
  EXPECT_FALSE(l->try_read().has_value());
  r1.reset();
  { auto gone = std::move(r2); }
  auto w = writer.join();
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(still_waiting(*rt, late_reader));
  { auto gone = std::move(*w); }
  EXPECT_TRUE(late_reader.join().has_value());
}

TEST(RwLock, WithdrawnWriterLetsQueuedReadersInAndGuardsMoveAcrossThreads) {
  auto rt = make_runtime(1);
  auto l = std::make_shared<RwLock>();
  auto r1 = l->try_read();
  auto writer = rt->spawn(l->write());
  EXPECT_TRUE(still_waiting(*rt, writer));
  auto reader = rt->spawn(l->read());
  EXPECT_TRUE(still_waiting(*rt, reader));
  writer.abort();
  EXPECT_EQ(writer.join().error().kind, JoinError::Kind::Cancelled);
  auto rg = reader.join();
  ASSERT_TRUE(rg.has_value());

  // Blocking lockers off runtime threads; a guard taken in a task is released by a thread.
  std::thread t([&] {
    auto g = l->blocking_read();
    r1.reset();
  });
  t.join();
  std::thread writer_thread([&] { auto g = l->blocking_write(); });
  { auto gone = std::move(*rg); }
  writer_thread.join();
  EXPECT_TRUE(l->try_write().has_value());

  auto refused = rt->spawn([](std::shared_ptr<RwLock> l) -> Task<void> {
                     auto g = l->blocking_read();
                     co_return;
                   }(l))
                     .join();
  EXPECT_EQ(refused.error().kind, JoinError::Kind::Panicked);
}

TEST(Semaphore, PermitsAreConservedWhenAcquireRacesATimer) {
  auto rt = make_runtime(4);
  auto sem = std::make_shared<Semaphore>(3);
  std::atomic<int> inside{0}, max_inside{0}, timeouts{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(rt->spawn([](std::shared_ptr<Semaphore> sem, std::atomic<int>& inside,
                                 std::atomic<int>& max_inside, std::atomic<int>& timeouts,
                                 int t) -> Task<void> {
      std::minstd_rand rng(t + 10);
      for (int done = 0; done < 200;) {
        size_t n = 1 + rng() % 2;
        auto r = co_await (sem->acquire(n) || sleep_for(std::chrono::microseconds(rng() % 10)));
        if (r.index() == 1) {
          timeouts.fetch_add(1);
          continue;
        }
        auto permit = std::move(std::get<0>(r)).value();
        int now = inside.fetch_add(static_cast<int>(n)) + static_cast<int>(n);
        int seen = max_inside.load();
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        if (rng() % 4 == 0) co_await sleep_for(5us);
        inside.fetch_sub(static_cast<int>(n));
        ++done;
      }
    }(sem, inside, max_inside, timeouts, t)));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.join().has_value());
  EXPECT_LE(max_inside.load(), 3);
  EXPECT_GT(timeouts.load(), 0);
  EXPECT_EQ(sem->available_permits(), 3u);
}

TEST(Semaphore, FifoCloseForgetAndWithdrawnHeadRequest) {
  auto rt = make_runtime(1);
  auto sem = std::make_shared<Semaphore>(2);
  auto one = sem->try_acquire(1);
  ASSERT_TRUE(one.has_value());
  auto big = rt->spawn(sem->acquire(2));  // head of the queue, needs 2
  EXPECT_TRUE(still_waiting(*rt, big));
  // FIFO: a small request does not overtake the queued big one.
  EXPECT_EQ(sem->try_acquire(1).error().kind, TryAcquireError::Kind::NoPermits);
  auto small = rt->spawn(sem->acquire(1));
  EXPECT_TRUE(still_waiting(*rt, small));
  big.abort();  // withdrawing the head lets the small request through
  auto small_permit = small.join().value();
  ASSERT_TRUE(small_permit.has_value());
  EXPECT_EQ(sem->available_permits(), 0u);

  one->forget();
  EXPECT_EQ(sem->available_permits(), 0u);
  auto waiter = rt->spawn(sem->acquire(1));
  EXPECT_TRUE(still_waiting(*rt, waiter));
  sem->close();
  auto closed = waiter.join().value();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(fmt::format("{}", closed.error()), "semaphore closed");
  EXPECT_EQ(sem->try_acquire(1).error().kind, TryAcquireError::Kind::Closed);
}

TEST(OnceCell, SetOnceWakesEveryWaiter) {
  auto rt = make_runtime(2);
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::vector<JoinHandle<std::string>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(rt->spawn([](OnceCell<std::string>& c) -> Task<std::string> {
      const std::string& v = co_await c.wait();
      co_return v;
    }(cell)));
  }
  std::thread setter([&] { EXPECT_TRUE(cell.set("first")); });
  setter.join();
  EXPECT_FALSE(cell.set("second"));
  for (auto& w : waiters) EXPECT_EQ(w.join().value(), "first");
  EXPECT_EQ(*cell.get(), "first");
}

}  // namespace
}  // namespace varnok_framework
