// ScopedFutureSet: outputs in completion order, cancellation on destruction.
#include <gtest/gtest.h>

#include "testing/poll.h"

#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"
#include "varnok_util/scoped_future_set.h"

namespace varnok_util::scoped_future_set {
namespace {

using namespace std::chrono_literals;
using varnok_framework::OneshotReceiver;
using varnok_framework::Runtime;
using varnok_framework::Task;

Task<int> after(OneshotReceiver<int> rx) { co_return (co_await rx.recv()).value_or(-1); }

TEST(ScopedFutureSet, OutputsComeInCompletionOrder) {
  auto rt = Runtime::create(Runtime::Options{.name = "sfs-test", .worker_threads = 2});
  auto order = rt->block_on([]() -> Task<std::vector<int>> {
    ScopedFutureSet<int> set;
    EXPECT_FALSE(co_await set.next());  // empty: at once
    auto [tx1, rx1] = varnok_framework::oneshot<int>();
    auto [tx2, rx2] = varnok_framework::oneshot<int>();
    set.push(after(std::move(rx1)));
    set.push(after(std::move(rx2)));
    tx2.send(2);
    std::vector<int> out;
    out.push_back(*co_await set.next());
    // Pushed while another is pending, and finishes first.
    set.push([]() -> Task<int> { co_return 3; }());
    out.push_back(*co_await set.next());
    tx1.send(1);
    out.push_back(*co_await set.next());
    EXPECT_FALSE(co_await set.next());
    co_return out;
  }());
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (std::vector<int>{2, 3, 1}));
}

TEST(ScopedFutureSet, DestroyingTheSetCancelsPendingOperations) {
  auto rt = Runtime::create(Runtime::Options{.name = "sfs-test", .worker_threads = 2});
  auto resource = std::make_shared<int>(0);
  std::weak_ptr<int> watch = resource;
  auto [tx, rx] = varnok_framework::oneshot<int>();
  auto done = rt->block_on([](std::shared_ptr<int> res, OneshotReceiver<int> rx, std::weak_ptr<int> watch) -> Task<bool> {
    {
      ScopedFutureSet<int> set;
      set.push([](std::shared_ptr<int> held, OneshotReceiver<int> r) -> Task<int> {
        co_return (co_await r.recv()).value_or(-1) + *held;
      }(std::move(res), std::move(rx)));
      auto r = co_await varnok_framework::timeout(20ms, set.next());
      EXPECT_FALSE(r.has_value());
    }
    // The cancelled operation unwinds on this strand, releasing what it held.
    auto released = co_await varnok_testing::eventually_async([&] { return watch.expired(); });
    co_return released;
  }(std::move(resource), std::move(rx), watch));
  EXPECT_TRUE(done.value());
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(tx.send(5));  // the receiving operation is gone
}

TEST(ScopedFutureSet, CancelAndWaitReturnsOnceEveryOperationHasEnded) {
  auto rt = Runtime::create(Runtime::Options{.name = "sfs-test", .worker_threads = 2});
  auto ended = rt->block_on([]() -> Task<bool> {
    auto resource = std::make_shared<int>(0);
    std::weak_ptr<int> watch = resource;
    auto [tx, rx] = varnok_framework::oneshot<int>();
    ScopedFutureSet<int> set;
    set.push([](std::shared_ptr<int> held, OneshotReceiver<int> r) -> Task<int> {
      co_return (co_await r.recv()).value_or(-1) + *held;
    }(std::move(resource), std::move(rx)));
    set.push([]() -> Task<int> { co_return 1; }());
    EXPECT_EQ(co_await set.next(), 1);
    set.push([]() -> Task<int> { co_return 2; }());  // never started
    co_await set.cancel_and_wait();
    // Checked before this task yields again: the cancelled operation has already unwound.
    const bool gone = watch.expired();
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(tx.send(5));
    co_return gone;
  }());
  EXPECT_TRUE(ended.value());
}

}  // namespace
}  // namespace varnok_util::scoped_future_set
