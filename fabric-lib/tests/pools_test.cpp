#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fabric-lib/utils/object_pool.h"
#include "fabric-lib/utils/thread_channel.h"
#include "testing/poll.h"

namespace fabric_lib {
namespace {

struct Tracked {
  explicit Tracked(int* live) : live(live) { ++*live; }
  ~Tracked() { --*live; }
  int* live;
};

TEST(ObjectPoolTest, GrowsByChunksAndReusesTheLastFreedSlot) {
  int live = 0;
  {
    auto pool = ObjectPool<Tracked>::with_chunk_size(2);
    Tracked* a = pool.alloc(&live);
    Tracked* b = pool.alloc(&live);
    Tracked* c = pool.alloc(&live);
    EXPECT_EQ(pool.chunk_count(), 2u);
    EXPECT_EQ(b, a + 1);
    pool.free_and_drop(b);
    EXPECT_EQ(live, 2);
    EXPECT_EQ(pool.alloc(&live), b);
    (void)c;
  }
  EXPECT_EQ(live, 0);  // elements still handed out go with the pool
  EXPECT_THROW(ObjectPool<int>::with_chunk_size(0), varnok_framework::Panic);
}

TEST(MemoryPoolTest, HandsOutTheHighestBufferFirst) {
  MemoryPool pool(4096, 3);
  const uint64_t start = pool.base();
  EXPECT_EQ(pool.take(), start + 8192);
  EXPECT_EQ(pool.take(), start + 4096);
  pool.put_back(start + 8192);
  EXPECT_EQ(pool.take(), start + 8192);
  EXPECT_EQ(pool.take(), start);
  EXPECT_FALSE(pool.take());
}

TEST(ThreadChannelTest, SendWaitsForRoomAndFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = thread_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  int v = 2;
  EXPECT_EQ(tx.try_send(v), TrySend::Full);
  std::atomic<int> state{0};
  std::thread blocked([&, tx = tx] {
    state = tx.send(2) ? 1 : 2;
    state = tx.send(3) ? 3 : 4;  // full again: waits until the receiver goes
  });
  EXPECT_EQ(rx.try_recv(), 1);
  ASSERT_TRUE(varnok_testing::eventually([&] { return state.load() != 0; }));
  EXPECT_EQ(state.load(), 1);
  {
    auto gone = std::move(rx);
  }
  blocked.join();
  EXPECT_EQ(state.load(), 4);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(5));
}

TEST(ThreadChannelTest, ReceiverLearnsThatEverySenderIsGone) {
  auto [tx, rx] = thread_channel<int>(4);
  TryRecv why = TryRecv::Closed;
  EXPECT_FALSE(rx.try_recv(&why));
  EXPECT_EQ(why, TryRecv::Empty);
  {
    auto gone = std::move(tx);
  }
  EXPECT_FALSE(rx.try_recv(&why));
  EXPECT_EQ(why, TryRecv::Closed);

  auto [otx, orx] = thread_oneshot<int>();
  {
    auto gone = std::move(otx);
  }
  EXPECT_FALSE(orx.recv());
}

}  // namespace
}  // namespace fabric_lib
