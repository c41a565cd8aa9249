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

}  // namespace
}  // namespace communication_core::p2p::shm
