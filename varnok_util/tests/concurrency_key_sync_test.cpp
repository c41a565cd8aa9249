// SemaphoreMap and AMapLock: per-key exclusion that expires only when idle.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/poll.h"
#include "varnok_framework/runtime.h"
#include "varnok_util/map_lock.h"
#include "varnok_util/semaphore_map.h"

namespace varnok_util {
namespace {

using namespace std::chrono_literals;
using varnok_framework::Runtime;
using varnok_framework::Task;
using varnok_framework::timeout;

// One worker, which varnok_testing::settle needs.
std::shared_ptr<Runtime> make_runtime() {
  return Runtime::create(Runtime::Options{.name = "keysync-test", .worker_threads = 1});
}

// The task's result, or nullopt when it did not complete within `bound`.
template <class T>
auto within(Runtime& rt, std::chrono::milliseconds bound, Task<T> task) {
  auto r = rt.block_on(timeout(bound, std::move(task)));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// Every key lands in one segment, so a look-up of any key purges the others once they idle.
struct OneSegment {
  std::size_t operator()(const std::string&) const { return 0; }
};

TEST(SemaphoreMap, OnePermitPerKeyExcludesOnlyThatKey) {
  auto rt = make_runtime();
  semaphore_map::SemaphoreMap<std::string> map(1);
  auto held = within(*rt, 5s, map.acquire("a"));
  ASSERT_TRUE(held);
  // Another key proceeds at once; the same key waits until the permit goes.
  EXPECT_TRUE(within(*rt, 5s, map.acquire("b")));
  auto waiting = rt->spawn(map.acquire("a"));
  varnok_testing::settle(*rt);
  EXPECT_FALSE(waiting.is_finished()) << "a second permit of a one-permit key";
  held.reset();
  auto second = within(*rt, 5s, waiting.async_join());
  ASSERT_TRUE(second && second->has_value());
}

// An entry whose permit is held never expires, however long it is idle: a new acquire of the
// key still waits for that permit. Once released and idle, the entry goes at the next look-up,
// so keys used one after another never pile up.
TEST(SemaphoreMap, HeldPermitOutlivesTheIdleTimeAndIdleEntriesArePurged) {
  auto rt = make_runtime();
  semaphore_map::SemaphoreMap<std::string, OneSegment> map(1, 20ms);
  auto held = within(*rt, 5s, map.acquire("k"));
  std::this_thread::sleep_for(60ms);  // past the idle time
  auto waiting = rt->spawn(map.acquire("k"));
  varnok_testing::settle(*rt);
  EXPECT_FALSE(waiting.is_finished()) << "exclusion lost after the idle time";
  held.reset();
  auto second = within(*rt, 5s, waiting.async_join());
  ASSERT_TRUE(second && second->has_value());
  second.reset();
  EXPECT_EQ(map.stored_count(), 1u);
  for (const char* key : {"k2", "k3", "k4"}) {
    std::this_thread::sleep_for(60ms);  // every stored entry is now idle
    EXPECT_TRUE(within(*rt, 5s, map.acquire(key)));
    EXPECT_EQ(map.stored_count(), 1u) << "idle entries were kept when " << key << " came";
  }
}

TEST(AMapLock, IdleUnusedMutexIsReplacedHeldOneIsNot) {
  auto rt = make_runtime();
  map_lock::AMapLock<std::uint64_t> locks(20ms);
  auto first = locks.get(7);
  EXPECT_EQ(locks.get(7), first);  // looked up again within the idle time
  auto guard = within(*rt, 5s, first->lock());
  ASSERT_TRUE(guard);
  std::this_thread::sleep_for(60ms);  // past the idle time
  EXPECT_EQ(locks.get(7), first) << "a held mutex was replaced";
  EXPECT_FALSE(locks.get(7)->try_lock().has_value());
  guard.reset();
  std::weak_ptr<varnok_framework::AsyncMutex> old = first;
  first.reset();
  std::this_thread::sleep_for(60ms);  // past the idle time
  auto fresh = locks.get(7);
  EXPECT_TRUE(old.expired()) << "the idle entry was kept";
  EXPECT_TRUE(fresh->try_lock().has_value());
}

}  // namespace
}  // namespace varnok_util
