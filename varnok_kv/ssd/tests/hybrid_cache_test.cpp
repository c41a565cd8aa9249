// The hybrid memory/disk cache on its own: the storage writer and reads from the device, the
// memory tier's capacity and admission, the block log's wrap, corrupt records and close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "varnok_kv/ssd/hybrid_cache.h"
#include "varnok_kv/ssd/ssd_common.h"
#include "varnok_kv/ssd/tests/ssd_test_support.h"

namespace varnok_kv::hybrid_cache {
namespace {

using kv_ssd_storage::testing::run;
namespace fw = varnok_framework;

constexpr std::uint64_t kBlock = 4096;

std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<unsigned char>(i * 7 + seed));
  return v;
}

std::vector<std::byte> bytes_of(const HybridCacheEntry& e) { return {e.value().begin(), e.value().end()}; }

// Stages and forces the value to storage, then waits until the write has landed.
fw::Task<std::optional<HybridCacheEntry>> insert(std::shared_ptr<HybridCache> cache, std::string key,
                                                 std::vector<std::byte> value) {
  auto staged = HybridCacheEntry::stage(std::move(key), value);
  if (!staged) co_return std::nullopt;
  auto entry = cache->force_insert_to_storage(std::move(*staged));
  co_await cache->wait_storage();
  co_return entry;
}

class HybridCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<HybridCache> build(std::uint64_t blocks, HybridCacheOptions::Memory memory = {}) {
    auto device = FsDevice::open({dir_.path(), blocks * kBlock});
    EXPECT_TRUE(device) << (device ? "" : device.error().message);
    HybridCacheOptions options;
    options.name = "test";
    options.memory = std::move(memory);
    options.block_engine = {kBlock, 2 * kBlock};
    auto cache = HybridCache::build(std::move(options), std::move(*device));
    EXPECT_TRUE(cache) << (cache ? "" : cache.error().message);
    return cache ? *cache : nullptr;
  }
  static HybridCacheOptions::Memory refuse_all() {
    HybridCacheOptions::Memory m;
    m.capacity = 1;
    m.admission = [](std::string_view, std::uint64_t) { return false; };
    return m;
  }
  std::optional<HybridCacheEntry> put(const std::shared_ptr<HybridCache>& c, const std::string& key,
                                      const std::vector<std::byte>& v) {
    return run(insert(c, key, v));
  }
  std::expected<std::optional<HybridCacheEntry>, HybridCacheError> get(const std::shared_ptr<HybridCache>& c,
                                                                      const std::string& key) {
    return run(c->get(key));
  }
  std::filesystem::path device_path() const { return dir_.path() / "blocks.dat"; }

  varnok_testing::TempDir dir_{"varnok-hybrid-cache"};
};

TEST_F(HybridCacheTest, StorageWriterLandsValuesOnTheDeviceAndReadsThemBack) {
  auto cache = build(4, refuse_all());
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cache->may_contain("a"));
  auto a = put(cache, "a", pattern(1000, 1));
  ASSERT_TRUE(a);
  EXPECT_EQ(bytes_of(*a), pattern(1000, 1));
  EXPECT_TRUE(cache->may_contain("a"));
  auto got = get(cache, "a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->key(), "a");
  EXPECT_EQ(bytes_of(**got), pattern(1000, 1));
  EXPECT_EQ(cache->memory_usage(), 0u);  // the memory tier admitted nothing

  // A rewrite of the key: the later value wins. An empty value is a value too.
  ASSERT_TRUE(put(cache, "a", pattern(3000, 2)));
  EXPECT_EQ(bytes_of(**get(cache, "a")), pattern(3000, 2));
  ASSERT_TRUE(put(cache, "empty", {}));
  EXPECT_TRUE((**get(cache, "empty")).value().empty());
  EXPECT_FALSE(*get(cache, "never"));
  EXPECT_TRUE(run(cache->close()));
}

TEST_F(HybridCacheTest, MemoryTierKeepsWhatItAdmitsWithinItsCapacity) {
  HybridCacheOptions::Memory memory;
  memory.capacity = 2500;
  memory.admission = [](std::string_view key, std::uint64_t) { return key != "never"; };
  auto cache = build(4, std::move(memory));
  for (const char* k : {"a", "b", "c", "never"}) ASSERT_TRUE(put(cache, k, pattern(1000, k[0])));
  for (const char* k : {"a", "b", "c", "never"}) ASSERT_TRUE(*get(cache, k));
  // Three admitted reads of 1000 bytes into 2500: the least recent one went.
  EXPECT_EQ(cache->memory_usage(), 2000u);
  EXPECT_EQ(bytes_of(**get(cache, "a")), pattern(1000, 'a'));  // from the device again
  EXPECT_TRUE(run(cache->close()));
}

TEST_F(HybridCacheTest, WrappingTheBlockLogDropsTheEntriesOfTheReclaimedBlock) {
  auto cache = build(2, refuse_all());
  // Records of 32 + 2 + 1400 bytes take 1536 on the device: two per 4096-byte block.
  std::vector<HybridCacheEntry> held;
  for (int i = 0; i < 4; ++i) held.push_back(*put(cache, "k" + std::to_string(i), pattern(1400, i)));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(cache->may_contain("k" + std::to_string(i)));
  // The fifth record reclaims block 0: k0 and k1 are gone, held handles still read their bytes.
  ASSERT_TRUE(put(cache, "k4", pattern(1400, 4)));
  EXPECT_FALSE(cache->may_contain("k0"));
  EXPECT_FALSE(cache->may_contain("k1"));
  EXPECT_FALSE(*get(cache, "k0"));
  EXPECT_EQ(bytes_of(held[0]), pattern(1400, 0));
  for (int i : {2, 3, 4}) EXPECT_EQ(bytes_of(**get(cache, "k" + std::to_string(i))), pattern(1400, i));
  EXPECT_TRUE(run(cache->close()));
}

TEST_F(HybridCacheTest, CorruptRecordsAreReportedOnceAndDropped) {
  auto cache = build(2, refuse_all());
  // Three records of one 512-byte sector each: at 0, 512 and 1024.
  for (const char* k : {"m", "k", "v"}) ASSERT_TRUE(put(cache, k, pattern(100, k[0])));
  struct Case {
    const char* key;
    std::uint64_t byte;  // within the device file
    const char* why;
  };
  const Case cases[] = {{"m", 0, "bad magic"}, {"k", 512 + 32, "another key"}, {"v", 1024 + 32 + 1 + 50, "checksum mismatch"}};
  {
    const int fd = ::open(device_path().c_str(), O_RDWR | O_DIRECT);
    ASSERT_GE(fd, 0);
    auto sector = *kv_ssd_storage::AlignedBuffer::zeroed(512);
    for (const auto& c : cases) {
      const off_t at = static_cast<off_t>(c.byte / 512 * 512);
      ASSERT_EQ(::pread(fd, sector.data(), 512, at), 512);
      sector.data()[c.byte % 512] ^= std::byte{0x5a};
      ASSERT_EQ(::pwrite(fd, sector.data(), 512, at), 512);
    }
    ::close(fd);
  }
  for (const auto& c : cases) {
    auto got = get(cache, c.key);
    ASSERT_FALSE(got) << c.key;
    EXPECT_NE(got.error().message.find(c.why), std::string::npos) << got.error().message;
    EXPECT_FALSE(cache->may_contain(c.key));
    EXPECT_FALSE(*get(cache, c.key)) << c.key;
  }
  EXPECT_TRUE(run(cache->close()));
}

TEST_F(HybridCacheTest, RefusesWhatItCannotPlaceAndEverythingAfterClose) {
  auto cache = build(2, refuse_all());
  // 32 + 3 + 4061 = 4096 fits a block exactly; one byte more does not.
  EXPECT_TRUE(put(cache, "big", pattern(4061, 1)));
  EXPECT_FALSE(put(cache, "big", pattern(4062, 1)));
  EXPECT_EQ(bytes_of(**get(cache, "big")), pattern(4061, 1));
  EXPECT_TRUE(run(cache->close()));
  EXPECT_TRUE(run(cache->close()));
  EXPECT_FALSE(put(cache, "late", pattern(10, 1)));
  auto got = get(cache, "big");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "cache test is closed");
}

TEST_F(HybridCacheTest, BuildErrors) {
  auto options = [] {
    HybridCacheOptions o;
    o.block_engine.block_size = kBlock;
    return o;
  };
  auto bad_block = options();
  bad_block.block_engine.block_size = 1000;
  EXPECT_EQ(HybridCache::build(bad_block, *FsDevice::open({dir_.path(), kBlock})).error().message,
            "block size 1000 is not a positive multiple of 512");
  EXPECT_EQ(HybridCache::build(options(), *FsDevice::open({dir_.path(), kBlock - 512})).error().message,
            "device capacity 3584 does not hold a whole number of blocks of 4096 bytes");
  auto no_shards = options();
  no_shards.memory.shards = 0;
  EXPECT_EQ(HybridCache::build(no_shards, *FsDevice::open({dir_.path(), kBlock})).error().message,
            "memory tier needs at least one shard");
  EXPECT_NE(FsDevice::open({dir_.path() / "missing", kBlock}).error().message.find("open "), std::string::npos);
}

}  // namespace
}  // namespace varnok_kv::hybrid_cache
