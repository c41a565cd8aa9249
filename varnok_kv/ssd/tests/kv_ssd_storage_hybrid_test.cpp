// The SSD store with the hybrid-cache backend: its key encoding, construction, persist and loads
// through the store's operations, values the cache drops, corrupt records, restart and close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "testing/log_capture.h"
#include "varnok_kv/ssd/kv_ssd_storage.h"
#include "varnok_kv/ssd/kv_ssd_storage_hybrid.h"
#include "varnok_kv/ssd/tests/ssd_test_support.h"

namespace varnok_kv::kv_ssd_storage {
namespace {

using testing::load;
using testing::persist;
using testing::run;
using varnok_util::log::Level;
namespace fw = varnok_framework;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;

std::string api_display(const KvError& e) { return e.get_if<ApiError>()->display(); }

std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<unsigned char>(i * 13 + seed));
  return v;
}

std::vector<std::byte> hex(std::initializer_list<int> bytes) {
  std::vector<std::byte> v;
  for (int b : bytes) v.push_back(std::byte(static_cast<unsigned char>(b)));
  return v;
}

TEST(HybridCacheKvSsdKeyTest, EncodesLittleEndianAndDecodesExactlyOneKey) {
  const HybridCacheKvSsdKey k{"ab", {0x0102030405060708ULL, 0x0a0b0c0dU}};
  EXPECT_EQ(k.encoded_len(), 22u);
  const auto want = hex({2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 8, 7, 6, 5, 4, 3, 2, 1, 0x0d, 0x0c, 0x0b, 0x0a});
  const std::string enc = k.encoded();
  ASSERT_EQ(enc.size(), want.size());
  EXPECT_EQ(std::memcmp(enc.data(), want.data(), want.size()), 0);
  EXPECT_EQ(HybridCacheKvSsdKey::decode(want), k);
  const std::string empty_key = HybridCacheKvSsdKey{"", {0, 0}}.encoded();
  EXPECT_EQ(empty_key.size(), 20u);
  EXPECT_EQ(HybridCacheKvSsdKey::decode(std::as_bytes(std::span(empty_key))), (HybridCacheKvSsdKey{"", {0, 0}}));

  std::vector<std::byte> short_buf(21, std::byte{0x77});
  EXPECT_FALSE(k.encode_into(short_buf));
  EXPECT_TRUE(std::all_of(short_buf.begin(), short_buf.end(), [](std::byte b) { return b == std::byte{0x77}; }));

  auto with_len = [&](int n) {
    auto v = want;
    v[0] = std::byte(static_cast<unsigned char>(n));
    return v;
  };
  auto bad_utf8 = want;
  bad_utf8[8] = std::byte{0xff};
  for (const auto& bad : {std::vector<std::byte>(19), with_len(3), with_len(1), bad_utf8}) {
    EXPECT_FALSE(HybridCacheKvSsdKey::decode(bad));
  }
}

class HybridStoreTest : public ::testing::Test {
 protected:
  static KvSsdStorageInit hybrid_init(std::vector<KvSsdStorageRootLimit> roots) {
    KvSsdStorageInit init;
    init.root_limits = std::move(roots);
    init.backend = KvSsdStorageBackend::Hybrid;
    return init;
  }
  std::shared_ptr<KvSsdStorage> open(std::uint64_t limit = 64 * kMiB) {
    auto s = run(KvSsdStorage::create(hybrid_init({{root(), limit}})));
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    return s ? *s : nullptr;
  }
  std::string root() const { return (dir_.path() / "root").string(); }
  fs::path device_file() const { return fs::path(root()) / "hybrid" / "blocks.dat"; }

  std::uint64_t used(const KvSsdStorage& s) const { return s.device_usage_snapshot().at(0).used_bytes; }

  varnok_testing::TempDir dir_{"varnok-ssd-hybrid"};
};

TEST_F(HybridStoreTest, ConstructionChecksItsRootAndStartsEmpty) {
  auto two = run(KvSsdStorage::create(hybrid_init({{root(), 64 * kMiB}, {root() + "2", 64 * kMiB}})));
  EXPECT_EQ(api_display(two.error()), "Invalid argument: hybrid kv ssd backend requires exactly one root, got 2");
  EXPECT_FALSE(fs::exists(root()));  // refused before any directory was touched
  auto small = run(KvSsdStorage::create(hybrid_init({{root(), 64 * kMiB - 1}})));
  EXPECT_EQ(api_display(small.error()), "Invalid argument: hybrid kv ssd capacity must be at least 67108864 bytes, got "
                                        "67108863");
  fs::create_directories(dir_.path() / "file");
  { std::ofstream(dir_.path() / "file" / "f") << "x"; }
  const std::string under_file = (dir_.path() / "file" / "f" / "root").string();
  auto bad = run(KvSsdStorage::create(hybrid_init({{under_file, 64 * kMiB}})));
  ASSERT_NE(bad.error().get_if<ApiError>()->get_if<ApiError::FileWriteError>(), nullptr);
  EXPECT_EQ(bad.error().get_if<ApiError>()->get_if<ApiError::FileWriteError>()->path, under_file);

  // What an earlier run left under "hybrid" is gone.
  fs::create_directories(fs::path(root()) / "hybrid" / "old");
  { std::ofstream(fs::path(root()) / "hybrid" / "old" / "stale.dat") << "stale"; }
  auto& log = varnok_testing::LogCapture::instance();
  log.start("varnok_kv::kv_ssd_storage");
  auto s = open();
  ASSERT_TRUE(s);
  std::vector<varnok_testing::LogCapture::Line> hybrid_lines;  // beside them, the I/O engine's own line
  for (auto& line : log.lines()) {
    if (line.message.find("Hybrid") != std::string::npos) hybrid_lines.push_back(line);
  }
  EXPECT_EQ(hybrid_lines,
            (std::vector<varnok_testing::LogCapture::Line>{
                {Level::Warn, "Using test-only Hybrid KV SSD backend; proactive SSD eviction notifications are unavailable"},
                {Level::Info, "Initialized test-only Hybrid KV SSD backend with memory admission disabled"}}));
  log.stop();
  EXPECT_FALSE(fs::exists(fs::path(root()) / "hybrid" / "old"));
  EXPECT_FALSE(fs::exists(fs::path(root()) / "shards"));
  EXPECT_EQ(fs::file_size(device_file()), 64 * kMiB);
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(root()) / "hybrid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(device_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s->device_roots(), std::vector<std::string>{root()});
  EXPECT_EQ(s->device_usage_snapshot(),
            (std::vector<KvSsdStorageDeviceUsage>{KvSsdStorageDeviceUsage{"hybrid:" + root(), 64 * kMiB, 0}}));
  EXPECT_EQ(load(*s, "any", 10).error(), KvError(ApiError::KeyNotFound{"any"}));
  EXPECT_TRUE(run(s->close()));
}

TEST_F(HybridStoreTest, AnUnknownBackendIsRefused) {
  auto init = hybrid_init({{root(), 64 * kMiB}});
  init.backend = static_cast<KvSsdStorageBackend>(7);
  EXPECT_EQ(api_display(run(KvSsdStorage::create(init)).error()), "Invalid argument: kv ssd storage backend 7 is unknown");
}

TEST_F(HybridStoreTest, PersistAndLoadRoundTripWithTheirErrors) {
  auto s = open();
  ASSERT_TRUE(s);
  const auto v = pattern(1000, 3);
  auto g = persist(*s, "key", v, 5);
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_FALSE(g->pin);
  ASSERT_TRUE(g->hybrid_entry);
  EXPECT_EQ(load(*s, "key", 1000, 5), v);
  EXPECT_EQ(used(*s), 1000u);
  // The same key and put with the same length: written again, counted once.
  ASSERT_TRUE(persist(*s, "key", pattern(1000, 4), 5));
  EXPECT_EQ(load(*s, "key", 1000, 5), pattern(1000, 4));
  EXPECT_EQ(used(*s), 1000u);
  ASSERT_TRUE(persist(*s, "key", v, 6));
  EXPECT_EQ(used(*s), 2000u);

  struct Case {
    std::expected<void, KvError> got;
    std::string want;
  };
  std::vector<std::byte> target(999);
  const auto addr = reinterpret_cast<std::uint64_t>(target.data());
  auto as_void = [](auto r) { return r ? std::expected<void, KvError>{} : std::unexpected(r.error()); };
  const Case cases[] = {
      {as_void(persist(*s, "key", pattern(10, 1), 5)),
       "Invalid argument: hybrid kv ssd duplicate persist length mismatch: key=key put_id=(5,0) existing_len=1000 "
       "requested_len=10"},
      {as_void(persist(*s, "zero", {})), "Invalid argument: hybrid kv ssd persist len must be positive"},
      {as_void(persist(*s, "", v)), "Invalid argument: kv ssd storage key must be non-empty"},
      {as_void(load(*s, "key", 1000, 7)), "Key not found (key)"},
      {as_void(load(*s, "key", 999, 5)),
       "Invalid argument: hybrid kv ssd length mismatch for key=key put_id=(5,0) expected=999 actual=1000"},
      {run(s->load_into_addr("key", {5, 0}, addr, 1000, 999)),
       "Invalid argument: hybrid kv ssd target capacity too small for key=key put_id=(5,0) len=1000 target_len=999"},
      {run(s->load_into_addr_chunks("key", {5, 0}, addr, 1000, 999, 512, 1, fw::mpsc_bounded<SsdLoadedChunk>(1).first)),
       "Invalid argument: hybrid kv ssd target capacity too small for chunked load: key=key put_id=(5,0) len=1000 "
       "target_len=999"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(api_display(c.got.error()), c.want);
  }
  EXPECT_EQ(used(*s), 2000u);  // failed persists changed nothing
  EXPECT_EQ(load(*s, "key", 1000, 5), pattern(1000, 4));
  g = {};
  EXPECT_TRUE(run(s->close()));
}

TEST_F(HybridStoreTest, ChunkedLoadsAnnounceEachPieceInOrder) {
  auto s = open();
  ASSERT_TRUE(s);
  const auto v = pattern(1200, 9);
  ASSERT_TRUE(persist(*s, "big", v));
  ASSERT_TRUE(persist(*s, "ten", pattern(10, 1)));
  auto collect = [](fw::Receiver<SsdLoadedChunk> rx) -> fw::Task<std::vector<SsdLoadedChunk>> {
    std::vector<SsdLoadedChunk> got;
    while (auto c = co_await rx.recv()) got.push_back(*c);
    co_return got;
  };
  std::vector<std::byte> target(1200);
  const auto addr = reinterpret_cast<std::uint64_t>(target.data());
  {
    auto [tx, rx] = fw::mpsc_bounded<SsdLoadedChunk>(1);
    auto consumer = test_runtime_spawn(collect(std::move(rx)));
    ASSERT_TRUE(run(s->load_into_addr_chunks("big", {1, 0}, addr, 1200, 1200, 500, 4, std::move(tx))));
    EXPECT_EQ(*consumer.join(), (std::vector<SsdLoadedChunk>{{0, addr, 512}, {512, addr + 512, 512},
                                                             {1024, addr + 1024, 176}}));
    EXPECT_EQ(target, v);
  }
  {
    // Chunk size 0 counts as 1, rounded up to 512: ten bytes come as one chunk.
    auto [tx, rx] = fw::mpsc_bounded<SsdLoadedChunk>(1);
    auto consumer = test_runtime_spawn(collect(std::move(rx)));
    ASSERT_TRUE(run(s->load_into_addr_chunks("ten", {1, 0}, addr, 10, 10, 0, 1, std::move(tx))));
    EXPECT_EQ(*consumer.join(), (std::vector<SsdLoadedChunk>{{0, addr, 10}}));
  }
  {
    // A consumer that went away: the first piece is copied, then the load stops.
    std::fill(target.begin(), target.end(), std::byte{0});
    auto [tx, rx] = fw::mpsc_bounded<SsdLoadedChunk>(1);
    { auto gone = std::move(rx); }
    EXPECT_EQ(api_display(run(s->load_into_addr_chunks("big", {1, 0}, addr, 1200, 1200, 512, 1, std::move(tx))).error()),
              "Invalid argument: hybrid kv ssd chunk ready queue closed: channel closed");
    EXPECT_TRUE(std::equal(target.begin(), target.begin() + 512, v.begin()));
    EXPECT_TRUE(std::all_of(target.begin() + 512, target.end(), [](std::byte b) { return b == std::byte{0}; }));
  }
  EXPECT_TRUE(run(s->close()));
}

TEST_F(HybridStoreTest, ConcurrentPersistsAllLandAndLoadBack) {
  auto s = open();
  ASSERT_TRUE(s);
  std::vector<std::vector<std::byte>> values;
  for (int i = 0; i < 8; ++i) values.push_back(pattern(100000 + i, i));
  std::vector<fw::JoinHandle<std::expected<KvSsdPersistGuard, KvError>>> running;
  for (int i = 0; i < 8; ++i) {
    running.push_back(test_runtime_spawn(
        s->persist_from_addr("k" + std::to_string(i), {1, 0}, values[i].data(), values[i].size())));
  }
  std::uint64_t total = 0;
  for (auto& r : running) {
    auto done = r.join();
    ASSERT_TRUE(done && *done);
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(load(*s, "k" + std::to_string(i), values[i].size()), values[i]);
    total += values[i].size();
  }
  EXPECT_EQ(used(*s), total);
  EXPECT_TRUE(run(s->close()));
}

TEST_F(HybridStoreTest, AValueTheCacheDroppedIsNotFoundAndLeavesTheUsedBytes) {
  auto s = open();
  ASSERT_TRUE(s);
  // Three 20 MiB values fill most of the one 64 MiB block; the fourth reclaims it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(persist(*s, "k" + std::to_string(i), pattern(20 * kMiB, i)));
  EXPECT_EQ(used(*s), 60 * kMiB);
  ASSERT_TRUE(persist(*s, "k3", pattern(20 * kMiB, 3)));
  EXPECT_EQ(used(*s), 64 * kMiB);  // the count runs ahead until a load notices; capped at the capacity
  EXPECT_EQ(load(*s, "k0", 20 * kMiB).error(), KvError(ApiError::KeyNotFound{"k0"}));
  EXPECT_EQ(used(*s), 60 * kMiB);
  EXPECT_EQ(load(*s, "k3", 20 * kMiB), pattern(20 * kMiB, 3));
  // A value larger than the cache's block cannot be placed at all.
  EXPECT_EQ(api_display(persist(*s, "huge", pattern(64 * kMiB, 1)).error()),
            fmt::format("File write error: path={}, offset=0, detail=hybrid rejected forced storage admission for "
                        "key=huge put_id=(1,0)",
                        root()));
  EXPECT_TRUE(run(s->close()));
}

TEST_F(HybridStoreTest, CorruptOnDiskDataIsDetected) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(persist(*s, "key", pattern(1000, 1)));
  {
    // Flip one byte of the value in the first (and only) record's first sector.
    const int fd = ::open(device_file().c_str(), O_RDWR | O_DIRECT);
    ASSERT_GE(fd, 0);
    auto sector = *AlignedBuffer::zeroed(512);
    ASSERT_EQ(::pread(fd, sector.data(), 512, 0), 512);
    sector.data()[200] ^= std::byte{1};
    ASSERT_EQ(::pwrite(fd, sector.data(), 512, 0), 512);
    ::close(fd);
  }
  auto corrupt = load(*s, "key", 1000);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(api_display(corrupt.error()),
            fmt::format("Unknown error: hybrid kv ssd load entry failed: corrupt record at offset 0 of {}: checksum "
                        "mismatch",
                        device_file().string()));
  // The record is dropped: from now on the value is simply gone.
  EXPECT_EQ(load(*s, "key", 1000).error(), KvError(ApiError::KeyNotFound{"key"}));
  EXPECT_EQ(used(*s), 0u);
  EXPECT_TRUE(run(s->close()));
}

TEST_F(HybridStoreTest, CloseIsIdempotentEndsTheEvictionChannelAndARestartStartsEmpty) {
  auto s = open();
  ASSERT_TRUE(s);
  auto rx = s->take_eviction_rx();
  ASSERT_TRUE(rx);
  ASSERT_TRUE(persist(*s, "key", pattern(4096, 1)));
  auto c1 = test_runtime_spawn(s->close());
  auto c2 = test_runtime_spawn(s->close());
  EXPECT_TRUE(*c1.join());
  EXPECT_TRUE(*c2.join());
  EXPECT_TRUE(run(s->close()));
  // Nothing was ever announced: the channel just ends.
  EXPECT_FALSE(run(rx->recv()));
  EXPECT_EQ(persist(*s, "k2", pattern(10, 1)).error(),
            KvError(ApiError::SystemShutdown{"KvSsdStorage is closed; rejecting persist_from_addr"}));
  EXPECT_EQ(load(*s, "key", 4096).error(),
            KvError(ApiError::SystemShutdown{"KvSsdStorage is closed; rejecting load_into_addr"}));
  s.reset();

  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(load(*again, "key", 4096).error(), KvError(ApiError::KeyNotFound{"key"}));
  EXPECT_TRUE(run(again->close()));
}

}  // namespace
}  // namespace varnok_kv::kv_ssd_storage
