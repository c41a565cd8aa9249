// The direct-I/O engine, on both of its engines (io_uring rings and the pread/pwrite pool) and in
// both request forms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "varnok_kv/ssd/io_engine.h"
#include "varnok_kv/ssd/ssd_common.h"
#include "varnok_kv/ssd/tests/ssd_test_support.h"

namespace varnok_kv::kv_ssd_storage {
namespace {

using testing::run;
namespace fw = varnok_framework;

struct EngineCase {
  SsdIoEngineKind kind;
  KvSsdUringMode mode;
};

class IoEngineTest : public ::testing::TestWithParam<EngineCase> {
 protected:
  std::shared_ptr<UringIoEngine> make_engine(std::size_t threads = 2) {
    std::vector<ShardFile> files;
    for (std::uint32_t id : {3u, 4u}) {
      const auto path = dir_.path() / fmt::format("s{}.dat", id);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::ftruncate(fd, 1 << 20), 0);
      files.emplace_back(id, fd);
    }
    auto e = UringIoEngine::new_multi(std::move(files), {threads, 8, GetParam().mode, GetParam().kind, 2});
    EXPECT_TRUE(e) << (e ? "" : e.error().message);
    return e ? *e : nullptr;
  }
  varnok_testing::TempDir dir_{"varnok-ssd-engine"};
};

// The byte count a request completed with, or its failure's text.
std::string wait(IoReceiver rx) {
  auto r = run(rx.recv());
  if (!r) return "dropped";
  return *r ? std::to_string(**r) : r->error().message;
}

TEST_P(IoEngineTest, WritesAndReadsBackAlignedBlocks) {
  auto engine = make_engine();
  EXPECT_EQ(engine->uses_uring(), GetParam().kind == SsdIoEngineKind::Uring);
  auto out = *AlignedBuffer::zeroed(4096);
  std::memset(out.data(), 0x5a, 4096);
  auto w = engine->write_at_async(4, out.data(), 4096, 8192);
  ASSERT_TRUE(w);
  EXPECT_EQ(wait(std::move(*w)), "4096");
  auto in = *AlignedBuffer::zeroed(4096);
  auto r = engine->read_at_async(4, in.data(), 4096, 8192);
  ASSERT_TRUE(r);
  EXPECT_EQ(wait(std::move(*r)), "4096");
  EXPECT_EQ(std::memcmp(in.data(), out.data(), 4096), 0);
  // A read past the end of the file completes short; the count is delivered unchanged.
  auto past = engine->read_at_async(3, in.data(), 4096, (1 << 20) - 512);
  ASSERT_TRUE(past);
  EXPECT_EQ(wait(std::move(*past)), "512");
}

TEST_P(IoEngineTest, RefusesMisalignedRequestsAndUnknownShardsAtOnce) {
  auto engine = make_engine();
  auto buf = *AlignedBuffer::zeroed(1024);
  auto text = [](const std::expected<IoReceiver, varnok_util::IoError>& r) {
    return r ? std::string("accepted") : r.error().message;
  };
  EXPECT_EQ(text(engine->write_at_async(3, buf.data(), 512, 256)), "O_DIRECT offset 0x100 is not 512-byte aligned");
  EXPECT_EQ(text(engine->write_at_async(3, buf.data(), 1000, 0)), "O_DIRECT iovec length 0x3e8 is not 512-byte aligned");
  EXPECT_EQ(text(engine->read_at_async(3, buf.data() + 8, 512, 0)),
            fmt::format("O_DIRECT buffer address {:#x} is not 512-byte aligned",
                        reinterpret_cast<std::uintptr_t>(buf.data() + 8)));
  EXPECT_EQ(text(engine->read_at_async(9, buf.data(), 512, 0)), "invalid SSD shard id 9");
  EXPECT_EQ(text(engine->submit_iovecs(UringOp::Readv, 3, {}, 0)), "readv/writev requires at least one iovec");
  ASSERT_FALSE(engine->fd(9));
  EXPECT_EQ(engine->fd(9).error().message, "invalid SSD shard id 9");
}

TEST_P(IoEngineTest, ReleaseAnswersEverythingStillQueued) {
  auto engine = make_engine(1);
  auto buf = std::make_shared<AlignedBuffer>(*AlignedBuffer::zeroed(512 * 64));
  std::vector<IoReceiver> receivers;
  for (int i = 0; i < 64; ++i) {
    auto w = engine->write_at_async(3 + i % 2, buf->data() + 512 * i, 512, 512 * i, buf);
    ASSERT_TRUE(w);
    receivers.push_back(std::move(*w));
  }
  engine.reset();
  for (auto& rx : receivers) EXPECT_EQ(wait(std::move(rx)), "512");
}

INSTANTIATE_TEST_SUITE_P(Engines, IoEngineTest,
                         ::testing::Values(EngineCase{SsdIoEngineKind::Uring, KvSsdUringMode::SingleBuffer},
                                           EngineCase{SsdIoEngineKind::Uring, KvSsdUringMode::Iovec},
                                           EngineCase{SsdIoEngineKind::ThreadPool, KvSsdUringMode::SingleBuffer},
                                           EngineCase{SsdIoEngineKind::ThreadPool, KvSsdUringMode::Iovec}),
                         [](const auto& info) {
                           return std::string(info.param.kind == SsdIoEngineKind::Uring ? "Uring" : "Pool") +
                                  (info.param.mode == KvSsdUringMode::Iovec ? "Iovec" : "SingleBuffer");
                         });

}  // namespace
}  // namespace varnok_kv::kv_ssd_storage
