// The shared helpers of the SSD store and its shard ring.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <set>

#include "varnok_kv/ssd/ssd_ring.h"

namespace varnok_kv::kv_ssd_storage {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string api_display(const KvError& e) { return e.get_if<ApiError>()->display(); }

KvSsdKey key(std::string k, std::uint64_t a = 1, std::uint32_t b = 0) { return KvSsdKey{std::move(k), {a, b}}; }

TEST(SsdHelpers, AlignmentArithmeticAndKeys) {
  EXPECT_EQ(*align_up_u64(0, 512), 0u);
  EXPECT_EQ(*align_up_u64(1, 512), 512u);
  EXPECT_EQ(*align_up_u64(10, 3), 12u);
  EXPECT_EQ(api_display(align_up_u64(kMax, 512).error()),
            fmt::format("Invalid argument: alignment overflow for value={}", kMax));
  EXPECT_EQ(*align_ssd_io_len(kMax - 511), kMax - 511);
  EXPECT_FALSE(align_ssd_io_len(kMax - 510));
  EXPECT_EQ(api_display(checked_add_u64(kMax, 1, "chunk stage addr").error()),
            fmt::format("Invalid argument: kv ssd chunk stage addr overflow: {} + 1", kMax));
  EXPECT_EQ(*checked_add_u64(2, 3, "x"), 5u);
  EXPECT_EQ(api_display(validate_key("").error()), "Invalid argument: kv ssd storage key must be non-empty");
  EXPECT_TRUE(validate_key("k"));
  EXPECT_EQ(KvError(file_error_for_entry(key("a", 7, 2), 4096, varnok_util::IoError::of(std::errc::io_error, "boom"))),
            KvError(ApiError::FileWriteError{"kv-ssd://a@(7,2)", 4096, "boom"}));
}

TEST(SsdHelpers, AlignedBuffers) {
  for (std::size_t bad : {std::size_t{0}, std::size_t{513}}) {
    EXPECT_EQ(api_display(AlignedBuffer::zeroed(bad).error()),
              fmt::format("Invalid argument: aligned buffer len must be positive and 512-byte aligned: {}", bad));
  }
  auto b = AlignedBuffer::zeroed(512);
  ASSERT_TRUE(b);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->data()) % 512, 0u);
  EXPECT_TRUE(std::all_of(b->data(), b->data() + 512, [](std::byte x) { return x == std::byte{0}; }));
  std::vector<std::byte> src(100, std::byte{7});
  auto c = AlignedBuffer::copy_from_addr(src.data(), 100, 512);
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::all_of(c->data(), c->data() + 100, [](std::byte x) { return x == std::byte{7}; }));
  EXPECT_TRUE(std::all_of(c->data() + 100, c->data() + 512, [](std::byte x) { return x == std::byte{0}; }));
}

// Reserves and completes (and unpins) one entry; returns the placement.
SsdWritePlace put_ready(SsdRingBuffer& ring, const KvSsdKey& k, std::uint64_t len, std::vector<std::uint32_t> shards) {
  auto r = ring.reserve(k, len, shards);
  EXPECT_TRUE(r);
  auto* place = std::get_if<SsdWritePlace>(&*r);
  EXPECT_NE(place, nullptr);
  EXPECT_TRUE(ring.complete_write(k, true));
  ring.unpin(k);
  return place ? *place : SsdWritePlace{};
}

TEST(SsdRing, WrapEvictsTheOldestReadyEntriesInPlacementOrder) {
  SsdRingBuffer ring({2048});
  for (int i = 0; i < 4; ++i) {
    auto p = put_ready(ring, key("k" + std::to_string(i)), 500, {0});
    EXPECT_EQ(p.loc.file_offset, 512u * i);
    EXPECT_TRUE(p.evictions.empty());
  }
  EXPECT_EQ(ring.used_bytes(0), 2048u);
  // A full-capacity entry at a lap boundary overwrites everything older.
  auto p = put_ready(ring, key("big"), 2048, {0});
  EXPECT_EQ(p.loc.file_offset, 0u);
  ASSERT_EQ(p.evictions.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.evictions[i].key, "k" + std::to_string(i));
  EXPECT_EQ(ring.used_bytes(0), 2048u);
  EXPECT_FALSE(ring.pin_read(key("k0")));
}

TEST(SsdRing, AnEntryNeverWrapsAcrossTheEndOfTheFile) {
  SsdRingBuffer ring({2048});
  put_ready(ring, key("a"), 1536, {0});
  auto p = put_ready(ring, key("b"), 1024, {0});
  EXPECT_EQ(p.loc.start, 2048u);  // the last 512 bytes of the lap are skipped
  EXPECT_EQ(p.loc.file_offset, 0u);
  ASSERT_EQ(p.evictions.size(), 1u);
  EXPECT_EQ(p.evictions[0].key, "a");
}

TEST(SsdRing, PinsAndBusyMarksBlockReuseUntilReleased) {
  SsdRingBuffer ring({1024});
  auto w = ring.reserve(key("a"), 1024, std::vector<std::uint32_t>{0});
  ASSERT_TRUE(std::holds_alternative<SsdWritePlace>(*w));
  // Writing: the same key is busy, and its space cannot be overtaken.
  EXPECT_TRUE(std::holds_alternative<SsdBusy>(*ring.reserve(key("a"), 1024, std::vector<std::uint32_t>{0})));
  EXPECT_TRUE(std::holds_alternative<SsdBusy>(*ring.reserve(key("b"), 512, std::vector<std::uint32_t>{0})));
  ASSERT_TRUE(ring.complete_write(key("a"), true));  // pinned for the writer
  auto again = ring.reserve(key("a"), 1024, std::vector<std::uint32_t>{0});
  ASSERT_TRUE(std::holds_alternative<SsdAlreadyPersisted>(*again));
  EXPECT_TRUE(std::get<SsdAlreadyPersisted>(*again).pinned);
  EXPECT_EQ(ring.pin_count(key("a")), 2u);
  EXPECT_EQ(api_display(ring.reserve(key("a"), 10, std::vector<std::uint32_t>{0}).error()),
            "Invalid argument: kv ssd duplicate persist length mismatch: key=a put_id=(1,0) existing_len=1024 "
            "requested_len=10");
  ring.unpin(key("a"));
  EXPECT_TRUE(std::holds_alternative<SsdBusy>(*ring.reserve(key("b"), 512, std::vector<std::uint32_t>{0})));
  ring.unpin(key("a"));
  auto b = ring.reserve(key("b"), 512, std::vector<std::uint32_t>{0});
  ASSERT_TRUE(std::holds_alternative<SsdWritePlace>(*b));
  EXPECT_EQ(std::get<SsdWritePlace>(*b).evictions.size(), 1u);
}

TEST(SsdRing, APinnedKeyRemovedByTheReadPathCannotBePersistedAgainUntilUnpinned) {
  SsdRingBuffer ring({2048});
  put_ready(ring, key("a"), 512, {0});
  ASSERT_TRUE(ring.pin_read(key("a")));
  ring.remove(key("a"));
  EXPECT_TRUE(std::holds_alternative<SsdBusy>(*ring.reserve(key("a"), 512, std::vector<std::uint32_t>{0})));
  ring.unpin(key("a"));
  EXPECT_TRUE(std::holds_alternative<SsdWritePlace>(*ring.reserve(key("a"), 512, std::vector<std::uint32_t>{0})));
}

TEST(SsdRing, FailedWriteFreesItsMarkAndKeyAtOnce) {
  SsdRingBuffer ring({1024});
  ASSERT_TRUE(ring.reserve(key("a"), 1024, std::vector<std::uint32_t>{0}));
  EXPECT_FALSE(ring.complete_write(key("a"), false));
  EXPECT_EQ(ring.used_bytes(0), 0u);
  EXPECT_TRUE(std::holds_alternative<SsdWritePlace>(*ring.reserve(key("a"), 1024, std::vector<std::uint32_t>{0})));
}

TEST(SsdRing, PlacementErrorsAndTheSharedShardCursor) {
  SsdRingBuffer ring({1024, 1024, 2048, 2048});
  const std::vector<std::uint32_t> dev0{0, 1}, dev1{2, 3};
  EXPECT_EQ(api_display(ring.reserve(key("x"), 1, std::vector<std::uint32_t>{}).error()),
            "Invalid argument: kv ssd device has no shards");
  EXPECT_EQ(api_display(ring.reserve(key("x"), 1, std::vector<std::uint32_t>{9, 8}).error()),
            "Invalid argument: kv ssd device has invalid shard set: [9, 8]");
  EXPECT_EQ(api_display(ring.reserve(key("x"), 1025, dev0).error()),
            "Invalid argument: kv ssd value len=1025 aligned_len=1536 exceeds shard capacity=1024");
  EXPECT_EQ(api_display(ring.reserve(key("x"), kMax - 510, dev0).error()),
            fmt::format("Invalid argument: alignment overflow for value={}", kMax - 510));
  auto shard_of = [&](const std::string& k, const std::vector<std::uint32_t>& dev) {
    return std::get<SsdWritePlace>(*ring.reserve(key(k), 512, dev)).loc.shard_id;
  };
  EXPECT_EQ(shard_of("a", dev0), 0u);
  EXPECT_EQ(shard_of("b", dev0), 1u);
  EXPECT_EQ(shard_of("c", dev1), 2u);  // the cursor is store-wide
  EXPECT_EQ(shard_of("d", dev0), 0u);
  EXPECT_EQ(shard_of("e", dev1), 2u);
  EXPECT_EQ(shard_of("f", dev1), 3u);
}

// Random reservations, completions, pins and releases on three shards, checked against a model:
// an entry is evicted only when Ready and unpinned; live entries never overlap and stay intact.
TEST(SsdRing, PropertyEvictionNeverTouchesHeldEntries) {
  const std::vector<std::uint64_t> caps{4096, 4096, 8192};
  SsdRingBuffer ring(caps);
  struct Model {
    SsdEntryLocation loc;
    bool ready = false;
    int pins = 0;
  };
  std::map<std::string, Model> live;
  std::mt19937_64 rng(42);
  const std::vector<std::uint32_t> dev_a{0, 1}, dev_b{2};
  for (int step = 0; step < 20000; ++step) {
    const std::string k = "k" + std::to_string(rng() % 40);
    const int action = static_cast<int>(rng() % 4);
    auto it = live.find(k);
    if (action == 0) {
      const auto& dev = (rng() % 2) ? dev_a : dev_b;
      const std::uint64_t len = 1 + rng() % 3000;
      if (it != live.end()) continue;
      auto r = ring.reserve(key(k), len, dev);
      ASSERT_TRUE(r);
      if (auto* p = std::get_if<SsdWritePlace>(&*r)) {
        for (const auto& ev : p->evictions) {
          auto victim = live.find(ev.key);
          ASSERT_NE(victim, live.end());
          EXPECT_TRUE(victim->second.ready);
          EXPECT_EQ(victim->second.pins, 0);
          live.erase(victim);
        }
        live[k] = Model{p->loc, false, 0};
      }
    } else if (action == 1 && it != live.end() && !it->second.ready) {
      ASSERT_TRUE(ring.complete_write(key(k), true));
      it->second.ready = true;
      it->second.pins = 1;
    } else if (action == 2 && it != live.end() && it->second.ready) {
      ASSERT_TRUE(ring.pin_read(key(k)));
      ++it->second.pins;
    } else if (action == 3 && it != live.end() && it->second.pins > 0) {
      ring.unpin(key(k));
      --it->second.pins;
    }
    // Entries the ring evicted silently (only unpinned Ready ones may go) are dropped from the model.
    for (auto m = live.begin(); m != live.end();) {
      if (!ring.is_intact(m->second.loc.shard_id, m->second.loc.start)) {
        EXPECT_TRUE(m->second.ready && m->second.pins == 0) << m->first;
        m = live.erase(m);
      } else {
        ++m;
      }
    }
    std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> spans;
    for (const auto& [name, m] : live) spans[m.loc.shard_id].push_back({m.loc.start, m.loc.start + m.loc.aligned_len});
    for (auto& [shard, v] : spans) {
      std::sort(v.begin(), v.end());
      for (std::size_t i = 1; i < v.size(); ++i) ASSERT_LE(v[i - 1].second, v[i].first);
      ASSERT_LE(v.back().second - v.front().first, caps[shard]);
    }
  }
}

}  // namespace
}  // namespace varnok_kv::kv_ssd_storage
