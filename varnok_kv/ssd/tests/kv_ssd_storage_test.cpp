// The SSD store end to end: construction and layout, persist, loads, evictions and close.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <numeric>

#include "testing/poll.h"
#include "varnok_kv/ssd/kv_ssd_storage.h"
#include "varnok_kv/ssd/tests/ssd_test_support.h"

namespace varnok_kv::kv_ssd_storage {
namespace {

using testing::load;
using testing::persist;
using testing::run;
namespace fw = varnok_framework;
namespace fs = std::filesystem;

std::string api_display(const KvError& e) { return e.get_if<ApiError>()->display(); }

std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<unsigned char>(i * 31 + seed));
  return v;
}

struct Aligned {
  explicit Aligned(std::size_t n) : buf(*AlignedBuffer::zeroed(n)) {}
  std::uint64_t addr() const { return reinterpret_cast<std::uint64_t>(buf.data()); }
  AlignedBuffer buf;
};

class SsdStoreTest : public ::testing::TestWithParam<SsdIoEngineKind> {
 protected:
  std::shared_ptr<KvSsdStorage> open(std::vector<KvSsdStorageRootLimit> roots) {
    KvSsdStorageInit init;
    init.root_limits = std::move(roots);
    init.io_engine = GetParam();
    auto s = run(KvSsdStorage::create(std::move(init)));
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    return s ? *s : nullptr;
  }
  std::shared_ptr<KvSsdStorage> open_one(std::uint64_t limit) { return open({{root("a"), limit}}); }
  std::string root(const std::string& name) { return (dir_.path() / name).string(); }


  varnok_testing::TempDir dir_{"varnok-ssd-store"};
};

TEST_P(SsdStoreTest, LaysOutShardFilesPerDeviceAndReportsUsage) {
  // Two roots on one file system make one device: only the first root gets shards.
  auto s = open({{root("a"), 2047}, {root("b"), 4096}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->io_engine_name(), GetParam() == SsdIoEngineKind::Uring ? "io_uring" : "thread pool");
  EXPECT_EQ(s->device_roots(), std::vector<std::string>{root("a")});
  for (int i = 0; i < 3; ++i) {
    const auto f = fs::path(root("a")) / "shards" / fmt::format("shard-{:06}.dat", i);
    ASSERT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(fs::file_size(f), 512u);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(fs::path(root("a")) / "shards" / "shard-000003.dat"));
  EXPECT_FALSE(fs::exists(fs::path(root("b")) / "shards"));
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(root("a")) / "shards").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto usage = s->device_usage_snapshot();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0], (KvSsdStorageDeviceUsage{fmt::format("dev:{}:{}", st.st_dev, root("a")), 1536, 0}));
  ASSERT_TRUE(persist(*s, "k", pattern(500, 1)));
  EXPECT_EQ(s->device_usage_snapshot()[0].used_bytes, 512u);
  EXPECT_TRUE(run(s->close()));
}

TEST_P(SsdStoreTest, SpreadsShardsOverTwoDevices) {
  // A second device that accepts direct I/O: the shared-memory file system, when there is one.
  std::optional<testing::ScratchDir> shm;
  if (fs::exists("/dev/shm") && testing::device_of("/dev/shm") != testing::device_of(dir_.path()) &&
      testing::accepts_direct_io("/dev/shm")) {
    shm.emplace("/dev/shm");
  }
  if (!shm) GTEST_SKIP() << "no second file system that accepts direct I/O";
  const std::string second = (shm->path / "root").string();
  auto s = open({{root("a"), 1 << 20}, {second, 1 << 20}});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->device_roots().size(), 2u);
  for (int i = 4; i < 8; ++i) EXPECT_TRUE(fs::exists(fs::path(second) / "shards" / fmt::format("shard-{:06}.dat", i)));
  // Consecutive persists alternate between the devices.
  std::vector<KvSsdPersistGuard> guards;
  for (int i = 0; i < 4; ++i) guards.push_back(*persist(*s, "k" + std::to_string(i), pattern(1000, i)));
  const auto usage = s->device_usage_snapshot();
  EXPECT_EQ(usage[0].used_bytes, 2048u);
  EXPECT_EQ(usage[1].used_bytes, 2048u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(load(*s, "k" + std::to_string(i), 1000), pattern(1000, i));
  guards.clear();
  EXPECT_TRUE(run(s->close()));
}

TEST_P(SsdStoreTest, ConstructionErrors) {
  KvSsdStorageInit none;
  EXPECT_EQ(api_display(run(KvSsdStorage::create(none)).error()),
            "Invalid argument: kv ssd storage root_limits must contain at least one path");
  KvSsdStorageInit small;
  small.root_limits = {{root("a"), 4096}, {root("b"), 511}};
  EXPECT_EQ(api_display(run(KvSsdStorage::create(small)).error()),
            "Invalid argument: kv ssd storage root_limits[1].limit_bytes must be >= 512");
  fs::create_directories(root("file-parent"));
  { std::ofstream(root("file-parent") + "/f") << "x"; }
  KvSsdStorageInit bad_parent;
  bad_parent.root_limits = {{root("file-parent") + "/f/root", 4096}};
  auto e = run(KvSsdStorage::create(bad_parent)).error();
  ASSERT_NE(e.get_if<ApiError>()->get_if<ApiError::FileWriteError>(), nullptr);
  EXPECT_EQ(e.get_if<ApiError>()->get_if<ApiError::FileWriteError>()->path, root("file-parent") + "/f/root");
}

TEST_P(SsdStoreTest, PersistAndLoadWholeDirectAndThroughTheBounceBuffer) {
  auto s = open_one(1 << 20);
  const auto v = pattern(1000, 7);
  auto g = persist(*s, "key", v, 5);
  ASSERT_TRUE(g) << g.error().display();
  ASSERT_TRUE(g->pin);
  // Unaligned 1000-byte target: read into a bounce buffer, 1000 bytes copied.
  EXPECT_EQ(load(*s, "key", 1000, 5), v);
  // Aligned 1024-byte target: read straight into it, the padding arrives as zeros.
  Aligned target(1024);
  std::memset(target.buf.data(), 0xff, 1024);
  ASSERT_TRUE(run(s->load_into_addr("key", {5, 0}, target.addr(), 1000, 1024)));
  EXPECT_EQ(std::memcmp(target.buf.data(), v.data(), 1000), 0);
  EXPECT_TRUE(std::all_of(target.buf.data() + 1000, target.buf.data() + 1024, [](std::byte b) { return b == std::byte{0}; }));

  EXPECT_EQ(load(*s, "key", 1000, 6).error(), KvError(ApiError::KeyNotFound{"key"}));
  EXPECT_EQ(api_display(load(*s, "key", 999, 5).error()),
            "Invalid argument: kv ssd length mismatch for key=key put_id=(5,0) expected=999 actual=1000");
  EXPECT_EQ(load(*s, "key", 1000, 5), v);  // the mismatch released its pin
  EXPECT_EQ(api_display(run(s->load_into_addr("key", {5, 0}, target.addr(), 1000, 999)).error()),
            "Invalid argument: kv ssd target capacity too small for key=key put_id=(5,0) len=1000 target_len=999");
  EXPECT_EQ(api_display(persist(*s, "", v).error()), "Invalid argument: kv ssd storage key must be non-empty");
  EXPECT_EQ(api_display(persist(*s, "z", {}).error()),
            "Invalid argument: aligned buffer len must be positive and 512-byte aligned: 0");
  EXPECT_EQ(api_display(persist(*s, "huge", pattern(300000, 1)).error()),
            "Invalid argument: kv ssd value len=300000 aligned_len=300032 exceeds every device shard capacity: [262144]");
  EXPECT_EQ(api_display(persist(*s, "key", pattern(10, 1), 5).error()),
            "Invalid argument: kv ssd duplicate persist length mismatch: key=key put_id=(5,0) existing_len=1000 "
            "requested_len=10");
  g = {};
  EXPECT_TRUE(run(s->close()));
}

TEST_P(SsdStoreTest, SamePutIsAlreadyPersistedAndAFullDeviceWaitsUntilUnpinned) {
  auto s = open_one(2048);  // four shards of 512 bytes
  auto rx = s->take_eviction_rx();
  ASSERT_TRUE(rx);
  EXPECT_FALSE(s->take_eviction_rx());
  std::vector<KvSsdPersistGuard> guards;
  for (int i = 0; i < 4; ++i) guards.push_back(*persist(*s, "k" + std::to_string(i), pattern(512, i)));
  // The same key and put again: a second guard on the existing entry, nothing written.
  auto again = persist(*s, "k0", pattern(512, 99));
  ASSERT_TRUE(again);
  EXPECT_EQ(load(*s, "k0", 512), pattern(512, 0));

  // Every shard holds a pinned entry: the next persist waits.
  auto blocked_value = pattern(512, 4);
  auto blocked = test_runtime_spawn(s->persist_from_addr("k4", {1, 0}, blocked_value.data(), 512));
  EXPECT_EQ(load(*s, "k1", 512), pattern(512, 1));  // the store keeps serving meanwhile
  EXPECT_FALSE(blocked.is_finished());
  guards[0] = {};
  EXPECT_FALSE(blocked.is_finished());  // k0 still has the second guard
  again = std::unexpected(KvError(ApiError::Unknown{"dropped"}));
  auto done = blocked.join();
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done) << done->error().display();
  // The wrap overwrote k0: announced once, and gone from the store.
  auto list = run(rx->recv());
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (EvictionList{SsdReplicaEviction{"k0", {1, 0}}}));
  EXPECT_EQ(load(*s, "k0", 512).error(), KvError(ApiError::KeyNotFound{"k0"}));
  EXPECT_EQ(load(*s, "k4", 512), blocked_value);
  guards.clear();
  done = {};
  EXPECT_TRUE(run(s->close()));
  // The writers are gone: the eviction channel ends.
  EXPECT_FALSE(run(rx->recv()));
}

TEST_P(SsdStoreTest, ChunkedLoadDeliversEveryChunkToItsConsumer) {
  auto s = open_one(1 << 20);
  const std::size_t len = 10 * 1024 + 100;
  const auto v = pattern(len, 3);
  auto g = persist(*s, "big", v);
  ASSERT_TRUE(g);
  Aligned target(11264);  // the aligned length
  auto [tx, rx] = fw::mpsc_bounded<SsdLoadedChunk>(8);
  auto consumer = test_runtime_spawn([](fw::Receiver<SsdLoadedChunk> rx) -> fw::Task<std::vector<SsdLoadedChunk>> {
    std::vector<SsdLoadedChunk> got;
    while (auto c = co_await rx.recv()) got.push_back(*c);
    co_return got;
  }(std::move(rx)));
  ASSERT_TRUE(run(s->load_into_addr_chunks("big", {1, 0}, target.addr(), len, 11264, 4096, 2, std::move(tx))));
  auto chunks = *consumer.join();
  std::sort(chunks.begin(), chunks.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], (SsdLoadedChunk{0, target.addr(), 4096}));
  EXPECT_EQ(chunks[1], (SsdLoadedChunk{4096, target.addr() + 4096, 4096}));
  EXPECT_EQ(chunks[2], (SsdLoadedChunk{8192, target.addr() + 8192, 2048 + 100}));
  EXPECT_EQ(std::memcmp(target.buf.data(), v.data(), len), 0);

  // A target of exactly len bytes cannot take the last aligned chunk.
  auto [tx2, rx2] = fw::mpsc_bounded<SsdLoadedChunk>(8);
  EXPECT_EQ(api_display(run(s->load_into_addr_chunks("big", {1, 0}, target.addr(), len, len, 4096, 1, std::move(tx2)))
                            .error()),
            fmt::format("Invalid argument: kv ssd chunk target capacity too small: offset=8192 read_len=2560 target_len={}",
                        len - 8192));
  // A consumer that went away stops the load.
  auto [tx3, rx3] = fw::mpsc_bounded<SsdLoadedChunk>(8);
  { auto gone = std::move(rx3); }
  EXPECT_EQ(api_display(run(s->load_into_addr_chunks("big", {1, 0}, target.addr(), len, 11264, 0, 0, std::move(tx3)))
                            .error()),
            "Invalid argument: kv ssd chunk ready queue closed: channel closed");
  g = {};
  EXPECT_TRUE(run(s->close()));
}

TEST_P(SsdStoreTest, CloseIsIdempotentWaitsForRunningWorkAndRejectsLaterWork) {
  auto s = open_one(1 << 20);
  const auto v = pattern(4096, 1);
  auto g = persist(*s, "k", v);
  ASSERT_TRUE(g);
  g = {};
  auto c1 = test_runtime_spawn(s->close());
  auto c2 = test_runtime_spawn(s->close());
  EXPECT_TRUE(*c1.join());
  EXPECT_TRUE(*c2.join());
  EXPECT_TRUE(run(s->close()));
  EXPECT_EQ(persist(*s, "k2", v).error(),
            KvError(ApiError::SystemShutdown{"KvSsdStorage is closed; rejecting persist_from_addr"}));
  EXPECT_EQ(load(*s, "k", 4096).error(),
            KvError(ApiError::SystemShutdown{"KvSsdStorage is closed; rejecting load_into_addr"}));
}

TEST_P(SsdStoreTest, CloseWaitsBoundedForOperationsInFlightAndNamesThem) {
  KvSsdStorageInit init;
  init.root_limits = {{root("a"), 2048}};
  init.io_engine = GetParam();
  init.close_wait_limit = std::chrono::milliseconds(200);
  auto s = *run(KvSsdStorage::create(std::move(init)));
  std::vector<KvSsdPersistGuard> guards;
  for (int i = 0; i < 4; ++i) guards.push_back(*persist(*s, "k" + std::to_string(i), pattern(512, i)));
  auto value = pattern(512, 9);
  auto blocked = test_runtime_spawn(s->persist_from_addr("k9", {1, 0}, value.data(), 512));
  ASSERT_TRUE(varnok_testing::eventually([&] { return s->operations_in_flight().starts_with("persist_from_addr=1"); }));
  auto first = run(s->close());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(),
            KvError(ApiError::Unknown{"kv ssd close timed out after 200 ms with operations in flight: "
                                      "persist_from_addr=1 load_into_addr=0 load_into_addr_chunks=0"}));
  guards.clear();
  EXPECT_TRUE(*blocked.join());  // the waiting persist completes after all
  EXPECT_TRUE(run(s->close()));
}

INSTANTIATE_TEST_SUITE_P(Engines, SsdStoreTest,
                         ::testing::Values(SsdIoEngineKind::Uring, SsdIoEngineKind::ThreadPool),
                         [](const auto& info) { return info.param == SsdIoEngineKind::Uring ? "Uring" : "Pool"; });

}  // namespace
}  // namespace varnok_kv::kv_ssd_storage
