#include "varnok_util/vallocator/virtual_allocator.h"

#include <gtest/gtest.h>

#include <random>

namespace varnok_util {
namespace {

using Block = std::pair<uint64_t, uint64_t>;
using Blocks = std::vector<Block>;

Blocks sorted_free(const FrameAllocator& f) {
  Blocks b = f.free_blocks();
  std::sort(b.begin(), b.end());
  return b;
}

TEST(FrameAllocator, AddFrameSplitsIntoAlignedBlocks) {
  struct Case {
    uint64_t start, end;
    Blocks blocks;
  };
  const Case cases[] = {
      {0, 13, {{0, 8}, {8, 4}, {12, 1}}},
      {0, 1000, {{0, 512}, {512, 256}, {768, 128}, {896, 64}, {960, 32}, {992, 8}}},
      {0, 1024, {{0, 1024}}},
      {3, 16, {{3, 1}, {4, 4}, {8, 8}}},
      {5, 5, {}},
  };
  for (const Case& c : cases) {
    FrameAllocator f;
    f.add_frame(c.start, c.end);
    EXPECT_EQ(sorted_free(f), c.blocks) << c.start << ".." << c.end;
    EXPECT_EQ(f.total(), c.end - c.start);
  }
}

TEST(FrameAllocator, AllocSplitsLowestFirstAndFreeMerges) {
  FrameAllocator f;
  f.add_frame(0, 64);
  struct Step {
    uint64_t count;
    std::pair<uint64_t, uint64_t> got;
  };
  // Each request takes the lowest block of the smallest sufficient order, splitting larger ones.
  const Step steps[] = {{3, {0, 4}}, {1, {4, 1}}, {8, {8, 8}}, {4, {16, 4}}, {32, {32, 32}}};
  for (const Step& s : steps) EXPECT_EQ(f.alloc(s.count), s.got) << s.count;
  EXPECT_EQ(f.alloc(16), std::nullopt);
  EXPECT_EQ(f.allocated(), 4u + 1 + 8 + 4 + 32);
  // Freeing everything in another order merges back to the single block.
  for (auto [off, len] : Blocks{{8, 8}, {32, 32}, {0, 4}, {16, 4}, {4, 1}}) {
    ASSERT_EQ(f.dealloc(off, len).value(), len);
  }
  EXPECT_EQ(sorted_free(f), (Blocks{{0, 64}}));
  EXPECT_EQ(f.allocated(), 0u);
}

TEST(VirtualAllocator, MainPaths) {
  VirtualAllocator a(1024);
  EXPECT_EQ(a.get_total_size(), 1024u);
  EXPECT_EQ(a.get_allocated_size(), 0u);
  EXPECT_EQ(a.alloc(100).value(), Block(0, 128));
  EXPECT_EQ(a.alloc(100).value(), Block(128, 128));
  EXPECT_EQ(a.get_allocated_size(), 256u);
  EXPECT_EQ(a.free(0, 128).value(), 128u);
  EXPECT_EQ(a.free(128, 128).value(), 128u);
  EXPECT_EQ(a.alloc(1024).value(), Block(0, 1024));
  EXPECT_EQ(fmt::format("{}", a.alloc(1).error()), "AllocError(OutOfMemory): Out of memory");
}

TEST(VirtualAllocator, NoSingleBlockLargeEnough) {
  VirtualAllocator a(1000);
  EXPECT_EQ(a.alloc(600).error().code, AllocErrorCode::OutOfMemory);
  EXPECT_EQ(a.alloc(512).value(), Block(0, 512));
}

TEST(VirtualAllocator, FreeErrors) {
  VirtualAllocator a(1024);
  ASSERT_TRUE(a.alloc(100));  // (0, 128)
  ASSERT_TRUE(a.alloc(64));   // (128, 64)

  // A size that rounds to the block's length frees it but reports the mismatch.
  const auto mismatch = a.free(0, 100);
  EXPECT_EQ(mismatch.error(),
            (AllocError{AllocErrorCode::DeallocationException,
                        "Freed size 128 is not equal to requested size 100"}));
  EXPECT_EQ(a.get_allocated_size(), 64u);

  struct Case {
    uint64_t offset, size;
    AllocErrorCode code;
  };
  const Case refused[] = {
      {0, 128, AllocErrorCode::DoubleFree},       // already freed above
      {512, 512, AllocErrorCode::DoubleFree},     // never handed out, free space
      {160, 32, AllocErrorCode::InvalidPointer},  // inside a block that is out
      {128, 128, AllocErrorCode::InvalidSize},    // the block is 64 long
      {128, 32, AllocErrorCode::InvalidSize},
      {128, 0, AllocErrorCode::InvalidSize},
  };
  for (const Case& c : refused) {
    const auto r = a.free(c.offset, c.size);
    ASSERT_FALSE(r.has_value()) << c.offset << "/" << c.size;
    EXPECT_EQ(r.error().code, c.code) << r.error().message;
    EXPECT_EQ(a.get_allocated_size(), 64u);
  }
  EXPECT_EQ(a.free(128, 0).error().message, "Invalid free size: 0");
  EXPECT_EQ(a.alloc(0).error(), (AllocError{AllocErrorCode::InvalidSize, "Invalid allocation size: 0"}));

  // The bookkeeping is intact: the real free merges everything back.
  EXPECT_EQ(a.free(128, 64).value(), 64u);
  EXPECT_EQ(a.alloc(1024).value(), Block(0, 1024));
}

TEST(VirtualAllocator, RandomWorkloadKeepsBlocksDisjoint) {
  VirtualAllocator a(1 << 16);
  std::mt19937_64 rng(42);
  std::vector<std::pair<uint64_t, uint64_t>> live;
  for (int i = 0; i < 20000; ++i) {
    if (live.empty() || rng() % 3 != 0) {
      if (auto b = a.alloc(1 + rng() % 700)) live.push_back(*b);
    } else {
      const size_t idx = rng() % live.size();
      ASSERT_TRUE(a.free(live[idx].first, live[idx].second));
      live.erase(live.begin() + static_cast<ptrdiff_t>(idx));
    }
  }
  std::sort(live.begin(), live.end());
  uint64_t sum = 0;
  for (size_t i = 0; i < live.size(); ++i) {
    EXPECT_EQ(live[i].first % live[i].second, 0u);
    if (i > 0) {
      EXPECT_LE(live[i - 1].first + live[i - 1].second, live[i].first);
    }
    sum += live[i].second;
  }
  EXPECT_EQ(a.get_allocated_size(), sum);
  for (auto [off, len] : live) ASSERT_TRUE(a.free(off, len));
  EXPECT_EQ(a.alloc(1 << 16).value(), Block(0, 1 << 16));
}

}  // namespace
}  // namespace varnok_util
