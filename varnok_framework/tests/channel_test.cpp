#include "varnok_framework/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>
#include <thread>

#include "varnok_framework/runtime.h"
#include "testing/poll.h"
#include "varnok_framework/tests/test_util.h"

namespace varnok_framework {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::make_runtime;
using testing::run;

TEST(Oneshot, DeliversOnceAndReportsAGoneSide) {
  auto rt = make_runtime(2);
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_EQ(rx.try_recv().error().kind, TryRecvError::Kind::Empty);
    EXPECT_TRUE(tx.send("value"));
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(run(*rt, rx.recv()).value(), "value");
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto waiting = rt->spawn(rx.recv());
    { auto gone = std::move(tx); }
    EXPECT_FALSE(waiting.join()->has_value());  // sender dropped without sending
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Mpsc, TrySendTellsFullFromClosedAndGivesTheValueBack) {
  auto [tx, rx] = mpsc_bounded<std::unique_ptr<int>>(1);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)).has_value());
  auto full = tx.try_send(std::make_unique<int>(2));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, TrySendError<std::unique_ptr<int>>::Kind::Full);
  EXPECT_EQ(*full.error().value, 2);
  EXPECT_EQ(fmt::format("{}", full.error()), "channel full");
  EXPECT_EQ(*rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error().kind, TryRecvError::Kind::Empty);
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto closed = tx.try_send(std::make_unique<int>(3));
  EXPECT_EQ(closed.error().kind, TrySendError<std::unique_ptr<int>>::Kind::Closed);
  EXPECT_EQ(*closed.error().value, 3);
}

TEST(Mpsc, ClosesOnLastSenderAfterDrainingAndOnReceiverGone) {
  auto rt = make_runtime(2);
  auto [tx, rx] = mpsc_unbounded<int>();
  auto tx2 = tx;
  auto collector = rt->spawn([](Receiver<int> rx) -> Task<int> {
    int sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
  }(std::move(rx)));
  ASSERT_TRUE(tx.send(1).has_value());
  { auto gone = std::move(tx); }
  ASSERT_TRUE(tx2.send(2).has_value());
  EXPECT_FALSE(collector.is_finished());
  { auto gone = std::move(tx2); }
  EXPECT_EQ(collector.join().value(), 3);

  auto [btx, brx] = mpsc_bounded<int>(1);
  ASSERT_TRUE(btx.try_send(1).has_value());
  auto blocked = rt->spawn(btx.send(2));  // waits: the channel is full
  { auto gone = std::move(brx); }
  auto r = blocked.join().value();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().value, 2);
}

constexpr int kProducers = 4;
constexpr int kEach = 2000;

TEST(Mpsc, BoundedSendWaitsForRoomAndKeepsOrderAcrossThreads) {
  auto rt = make_runtime(4);
  auto [tx, rx] = mpsc_bounded<std::pair<int, int>>(8);
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(rt->spawn([](Sender<std::pair<int, int>> tx, int p) -> Task<void> {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE((co_await tx.send({p, i})).has_value());
    }(tx, p)));
  }
  // A foreign thread pushes too, never blocking.
  std::thread foreign([tx = tx]() mutable {
    for (int i = 0; i < kEach;) {
      if (tx.try_send({kProducers, i}))
        ++i;
      else
        std::this_thread::yield();
    }
  });
  { auto gone = std::move(tx); }
  auto ok = run(*rt, [](Receiver<std::pair<int, int>> rx) -> Task<bool> {
    std::vector<int> next(kProducers + 1, 0);
    int total = 0;
    while (auto v = co_await rx.recv()) {
      auto [p, i] = *v;
      if (next[p] != i) co_return false;
      ++next[p];
      ++total;
    }
    co_return total == (kProducers + 1) * kEach;
  }(std::move(rx)));
  foreign.join();
  EXPECT_TRUE(ok);
  for (auto& p : producers) EXPECT_TRUE(p.join().has_value());
}

// Racing a waiting receive against a short timer, while another thread sends at the same time:
// the loser is cancelled and no item is lost or duplicated.
TEST(Mpsc, ReceiveRacedWithATimerLosesNothing) {
  auto rt = make_runtime(4);
  constexpr int kItems = 2000;
  auto [tx, rx] = mpsc_unbounded<int>();
  std::atomic<int> timeouts{0};
  std::thread foreign([&timeouts, tx = std::move(tx)]() mutable {
    std::minstd_rand rng(3);
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(tx.send(i).has_value());
      if (i % 100 == 0) {
        // Make sure the timer side wins now and then, however fast or slow the receiver is.
        const int seen = timeouts.load();
        (void)varnok_testing::eventually([&] { return timeouts.load() != seen; }, testing::kBound, 50us);
      } else if (rng() % 4 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30));
      }
    }
  });
  auto received = run(*rt, [](Receiver<int> rx, std::atomic<int>& timeouts) -> Task<int> {
    int expected = 0;
    std::minstd_rand rng(1);
    for (;;) {
      auto r = co_await (rx.recv() || sleep_for(std::chrono::microseconds(rng() % 20)));
      if (r.index() == 1) {
        timeouts.fetch_add(1);
        continue;
      }
      auto& v = std::get<0>(r);
      if (!v) break;
      EXPECT_EQ(*v, expected);
      ++expected;
    }
    co_return expected;
  }(std::move(rx), timeouts));
  foreign.join();
  EXPECT_EQ(received, kItems);
  EXPECT_GE(timeouts.load(), kItems / 100);
}

TEST(Mpsc, SendRacedWithATimerNeitherLosesNorDuplicates) {
  auto rt = make_runtime(4);
  constexpr int kItems = 2000;
  auto [tx, rx] = mpsc_bounded<int>(2);
  auto sender = rt->spawn([](Sender<int> tx) -> Task<int> {
    int timeouts = 0;
    std::minstd_rand rng(2);
    for (int i = 0; i < kItems;) {
      auto r = co_await (tx.send(i) || sleep_for(std::chrono::microseconds(rng() % 20)));
      if (r.index() == 1) {
        ++timeouts;  // not sent: send the same value again
      } else {
        EXPECT_TRUE(std::get<0>(r).has_value());
        ++i;
      }
    }
    co_return timeouts;
  }(std::move(tx)));
  auto received = run(*rt, [](Receiver<int> rx) -> Task<int> {
    int expected = 0;
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(*v, expected);
      ++expected;
      if (expected % 16 == 0) co_await sleep_for(20us);
    }
    co_return expected;
  }(std::move(rx)));
  EXPECT_EQ(received, kItems);
  EXPECT_GT(sender.join().value(), 0);
}

// Selecting over two channels that both have values ready: the losing receive is cancelled
// after it was woken, and its value stays queued for the next round.
TEST(Mpsc, SelectOverTwoReadyChannelsLosesNothing) {
  auto rt = make_runtime(4);
  constexpr int kEachChannel = 500;
  auto [tx1, rx1] = mpsc_unbounded<int>();
  auto [tx2, rx2] = mpsc_unbounded<int>();
  for (int i = 0; i < kEachChannel; ++i) {
    ASSERT_TRUE(tx1.send(i).has_value());
    ASSERT_TRUE(tx2.send(kEachChannel + i).has_value());
  }
  auto seen = run(*rt, [](Receiver<int> rx1, Receiver<int> rx2) -> Task<std::vector<int>> {
    std::vector<int> seen;
    while (seen.size() < 2 * kEachChannel) {
      auto r = co_await (rx1.recv() || rx2.recv());
      seen.push_back(r.index() == 0 ? std::get<0>(r).value() : std::get<1>(r).value());
    }
    co_return seen;
  }(std::move(rx1), std::move(rx2)));
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < 2 * kEachChannel; ++i) ASSERT_EQ(seen[i], i);
}

TEST(Broadcast, EveryReceiverSeesEveryValueAndALaggingOneLearnsHowManyItMissed) {
  auto rt = make_runtime(2);
  auto [tx, rx] = broadcast<int>(2);
  auto rx2 = tx.subscribe();
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(tx.send(i), 2u);
  { auto gone = std::move(tx); }
  auto seen = run(*rt, [](BroadcastReceiver<int> rx) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto r = co_await rx.recv();
      if (r) {
        out.push_back(std::to_string(*r));
        continue;
      }
      out.push_back(fmt::format("{}", r.error()));
      if (r.error().kind == BroadcastRecvError::Kind::Closed) co_return out;
    }
  }(std::move(rx)));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"receiver lagged by 3 values", "4", "5", "channel closed"}));
  auto lagged = rx2.try_recv();
  ASSERT_TRUE(lagged.has_value());
  EXPECT_EQ(lagged->error().missed, 3u);

  auto [tx3, rx3] = broadcast<int>(4);
  auto waiter = rt->spawn(rx3.recv());
  // The waiter subscribed before the send, so it gets the value.
  while (tx3.send(9) == 0) {
  }
  EXPECT_EQ(waiter.join().value().value(), 9);
}

TEST(Watch, ReceiversSeeTheLatestValueAndCloseWithTheSender) {
  auto rt = make_runtime(2);
  auto [tx, rx] = watch<int>(0);
  auto rx2 = rx;
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send(1));
  tx.send_modify([](int& v) { v += 10; });
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 11);
  EXPECT_TRUE(run(*rt, rx.changed()).has_value());
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(rx2.has_changed());

  auto waiter = rt->spawn([](WatchReceiver<int> rx) -> Task<int> {
    (void)co_await rx.changed();
    co_return rx.borrow();
  }(rx));
  tx.send(12);
  EXPECT_EQ(waiter.join().value(), 12);

  EXPECT_EQ(rx.borrow_and_update(), 12);
  auto closed = rt->spawn(rx.changed());
  { auto gone = std::move(tx); }
  EXPECT_FALSE(closed.join().value().has_value());
  // The unseen value is still reported before the close.
  EXPECT_TRUE(run(*rt, rx2.changed()).has_value());
  EXPECT_FALSE(run(*rt, rx2.changed()).has_value());
}

}  // namespace
}  // namespace varnok_framework
