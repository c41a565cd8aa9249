// SemaphoreMap and AMapLock: per-key exclusion that expires only when idle.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "varnok_framework/runtime.h"
#include "varnok_util/map_lock.h"
#include "varnok_util/semaphore_map.h"

namespace varnok_util {
namespace {

using namespace std::chrono_literals;
using varnok_framework::Runtime;
using varnok_framework::Task;
using varnok_framework::timeout;

std::shared_ptr<Runtime> make_runtime() {
  return Runtime::create(Runtime::Options{.name = "keysync-test", .worker_threads = 2});
}

// The task's result, or nullopt when it did not complete within `bound`.
template <class T>
auto within(Runtime& rt, std::chrono::milliseconds bound, Task<T> task) {
  auto r = rt.block_on(timeout(bound, std::move(task)));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

TEST(SemaphoreMap, OnePermitPerKeyExcludesOnlyThatKey) {
  auto rt = make_runtime();
  semaphore_map::SemaphoreMap<std::string> map(1);
  auto held = within(*rt, 5s, map.acquire("a"));
  ASSERT_TRUE(held);
  // Another key proceeds at once; the same key waits until the permit goes.
  EXPECT_TRUE(within(*rt, 5s, map.acquire("b")));
  auto waiting = rt->spawn(map.acquire("a"));
  EXPECT_FALSE(within(*rt, 100ms, [](varnok_framework::JoinHandle<varnok_framework::SemaphorePermit>&
                                         h) -> Task<void> { (void)co_await h.async_join(); }(waiting)));
  held.reset();
  auto second = within(*rt, 5s, waiting.async_join());
  ASSERT_TRUE(second && second->has_value());
}

// An entry whose permit is held never expires, however long it is idle: a new acquire of the
// key still waits for that permit. Once released and idle, the entry goes.
TEST(SemaphoreMap, HeldPermitOutlivesTheIdleTime) {
  auto rt = make_runtime();
  semaphore_map::SemaphoreMap<std::string> map(1, 20ms);
  auto held = within(*rt, 5s, map.acquire("k"));
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(within(*rt, 100ms, map.acquire("k"))) << "exclusion lost after the idle time";
  held.reset();
  EXPECT_TRUE(within(*rt, 5s, map.acquire("k")));
  std::this_thread::sleep_for(60ms);
  (void)within(*rt, 5s, map.acquire("other-key-same-purge"));
  EXPECT_LE(map.stored_count(), 2u);
}

TEST(AMapLock, IdleUnusedMutexIsReplacedHeldOneIsNot) {
  auto rt = make_runtime();
  map_lock::AMapLock<std::uint64_t> locks(20ms);
  auto first = locks.get(7);
  EXPECT_EQ(locks.get(7), first);  // looked up again within the idle time
  auto guard = within(*rt, 5s, first->lock());
  ASSERT_TRUE(guard);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(locks.get(7), first) << "a held mutex was replaced";
  EXPECT_FALSE(within(*rt, 100ms, locks.lock(7)));
  guard.reset();
  std::weak_ptr<varnok_framework::AsyncMutex> old = first;
  first.reset();
  std::this_thread::sleep_for(60ms);
  auto fresh = locks.get(7);
  EXPECT_TRUE(old.expired()) << "the idle entry was kept";
  EXPECT_TRUE(fresh->try_lock().has_value());
}

}  // namespace
}  // namespace varnok_util
