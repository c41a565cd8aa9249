#include "communication_core/p2p/transport_shm/shm_reassembly.h"

#include "communication_core/p2p/transport_control/wire_chunk.h"

#include <gtest/gtest.h>

namespace communication_core::p2p::shm {
namespace {

using varnok_shm_ipc::UniqueId;

std::vector<std::byte> frame(uint64_t seq, uint32_t total, uint32_t offset, size_t len,
                             std::byte fill = std::byte{7}) {
  std::vector<std::byte> data(len, fill);
  return *encode_chunk(seq, total, offset, data);
}

const UniqueId kPubA{1, 1};
const UniqueId kPubB{2, 2};

TEST(ShmReassembler, SingleAndMultiChunkMessages) {
  ShmReassembler r;
  auto one = r.on_chunk(kPubA, frame(1, 5, 0, 5));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 5u);
  EXPECT_FALSE(r.on_chunk(kPubA, frame(2, 10, 0, 4)));
  EXPECT_EQ(r.buffered_bytes(), 4u);
  auto two = r.on_chunk(kPubA, frame(2, 10, 4, 6, std::byte{9}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 10u);
  EXPECT_EQ(two->span()[3], std::byte{7});
  EXPECT_EQ(two->span()[4], std::byte{9});
  EXPECT_EQ(r.inflight_messages(), 0u);
  EXPECT_EQ(r.buffered_bytes(), 0u);
}

TEST(ShmReassembler, InterleavedPublishersBothComplete) {
  ShmReassembler r;
  EXPECT_FALSE(r.on_chunk(kPubA, frame(5, 8, 0, 4)));
  EXPECT_FALSE(r.on_chunk(kPubB, frame(6, 8, 0, 4)));
  EXPECT_TRUE(r.on_chunk(kPubA, frame(5, 8, 4, 4)));
  EXPECT_TRUE(r.on_chunk(kPubB, frame(6, 8, 4, 4)));
}

TEST(ShmReassembler, InconsistentChunksDropTheirMessage) {
  struct Case {
    const char* name;
    std::vector<std::byte> second;
  };
  const Case cases[] = {
      {"offset skips ahead", frame(3, 12, 8, 4)},
      {"total changed", frame(3, 16, 4, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShmReassembler r;
    EXPECT_FALSE(r.on_chunk(kPubA, frame(3, 12, 0, 4)));
    EXPECT_FALSE(r.on_chunk(kPubA, c.second));
    EXPECT_EQ(r.inflight_messages(), 0u);
    EXPECT_EQ(r.buffered_bytes(), 0u);
  }
}

TEST(ShmReassembler, FirstChunkMustStartAtZeroAndGarbageIsIgnored) {
  ShmReassembler r;
  EXPECT_FALSE(r.on_chunk(kPubA, frame(4, 2097152, 1048576, 16)));
  std::vector<std::byte> garbage(30, std::byte{1});
  EXPECT_FALSE(r.on_chunk(kPubA, garbage));
  EXPECT_FALSE(r.on_chunk(kPubA, {}));
  EXPECT_EQ(r.inflight_messages(), 0u);
}

// A sender that gave up halfway starts its next message: the abandoned one must not linger.
TEST(ShmReassembler, NewMessageFromSamePublisherReplacesAbandonedPartial) {
  ShmReassembler r;
  EXPECT_FALSE(r.on_chunk(kPubA, frame(7, 100, 0, 40)));
  EXPECT_FALSE(r.on_chunk(kPubB, frame(9, 100, 0, 40)));
  EXPECT_EQ(r.buffered_bytes(), 80u);
  auto next = r.on_chunk(kPubA, frame(8, 3, 0, 3));
  ASSERT_TRUE(next);
  EXPECT_EQ(r.inflight_messages(), 1u);  // only B's message remains
  EXPECT_EQ(r.buffered_bytes(), 40u);
  // The abandoned sequence's late chunk is not mistaken for a first chunk.
  EXPECT_FALSE(r.on_chunk(kPubA, frame(7, 100, 40, 60)));
  EXPECT_TRUE(r.on_chunk(kPubB, frame(9, 100, 40, 60)));
}

TEST(ShmReassembler, InflightMessageLimit) {
  ShmReassembler r;
  for (uint64_t i = 0; i < kShmMaxInflightMsgs; ++i)
    ASSERT_FALSE(r.on_chunk(UniqueId{100, i}, frame(i, 8, 0, 4)));
  EXPECT_FALSE(r.on_chunk(UniqueId{200, 0}, frame(1, 8, 0, 4)));
  EXPECT_EQ(r.inflight_messages(), kShmMaxInflightMsgs);
  EXPECT_TRUE(r.on_chunk(UniqueId{100, 0}, frame(0, 8, 4, 4)));
}

// Large messages land in blocks that come back when the message goes: steady traffic reuses
// memory that is already faulted in, and what is kept stays bounded.
TEST(ShmReassembler, LargeMessagesReuseTheirReceiveBlocks) {
  ShmReassembler r;
  constexpr uint32_t kTotal = 3 * 1048576 + 100;
  auto whole = [&](uint64_t seq, std::byte fill) {
    EXPECT_FALSE(r.on_chunk(kPubA, frame(seq, kTotal, 0, 1048576, fill)));
    EXPECT_FALSE(r.on_chunk(kPubA, frame(seq, kTotal, 1048576, 1048576, fill)));
    EXPECT_FALSE(r.on_chunk(kPubA, frame(seq, kTotal, 2 * 1048576, 1048576, fill)));
    return r.on_chunk(kPubA, frame(seq, kTotal, 3 * 1048576, 100, fill));
  };
  auto first = whole(1, std::byte{1});
  ASSERT_TRUE(first);
  const std::byte* where = first->data();
  EXPECT_EQ(r.buffers().retained_blocks(), 0u);
  // While the first is held, the second needs a block of its own; both keep their bytes.
  auto second = whole(2, std::byte{2});
  ASSERT_TRUE(second);
  const std::byte* where2 = second->data();
  EXPECT_NE(where2, where);
  EXPECT_EQ(first->span()[kTotal - 1], std::byte{1});
  EXPECT_EQ(second->span()[kTotal - 1], std::byte{2});
  *first = {};
  *second = {};
  EXPECT_EQ(r.buffers().retained_blocks(), 2u);
  auto third = whole(3, std::byte{3});
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->data() == where || third->data() == where2);
  EXPECT_EQ(r.buffers().retained_blocks(), 1u);
  EXPECT_EQ(third->size(), kTotal);
  EXPECT_EQ(third->span()[0], std::byte{3});
  EXPECT_EQ(third->span()[kTotal - 1], std::byte{3});
  // A message that outlives the assembler keeps its block.
  auto kept = std::move(*third);
  { ShmReassembler gone = std::move(r); }
  EXPECT_EQ(kept.span()[kTotal - 1], std::byte{3});
}

TEST(ShmReceiveBuffers, RetentionIsBounded) {
  auto pool = ShmReceiveBuffers::create();
  // By bytes: a block that would take the kept bytes past the bound is unmapped.
  auto small_block = pool->take(2 * ShmReceiveBuffers::kMappedStep);
  auto huge = pool->take(ShmReceiveBuffers::kRetainBytes);
  ASSERT_TRUE(small_block && huge);
  small_block = std::nullopt;
  huge = std::nullopt;
  EXPECT_EQ(pool->retained_blocks(), 1u);
  EXPECT_EQ(pool->retained_bytes(), 2 * ShmReceiveBuffers::kMappedStep);
  // By count.
  std::vector<ShmReceiveBlock> held;
  for (size_t i = 0; i < ShmReceiveBuffers::kRetainBlocks + 3; ++i) {
    auto block = pool->take(2 * ShmReceiveBuffers::kMappedStep);
    ASSERT_TRUE(block);
    held.push_back(std::move(*block));
  }
  EXPECT_EQ(pool->retained_blocks(), 0u);
  held.clear();
  EXPECT_EQ(pool->retained_blocks(), ShmReceiveBuffers::kRetainBlocks);
  // Small messages use the heap and never enter the free list.
  auto heap = pool->take(100);
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->capacity(), 100u);
  heap = std::nullopt;
  EXPECT_EQ(pool->retained_blocks(), ShmReceiveBuffers::kRetainBlocks);
}

}  // namespace
}  // namespace communication_core::p2p::shm
