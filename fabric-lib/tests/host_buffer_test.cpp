#include <gtest/gtest.h>

#include "fabric-lib/host_buffer.h"

namespace fabric_lib {
namespace {

std::shared_ptr<TransferEngine> engine(const std::shared_ptr<loopback::LoopbackFabric>& fabric) {
  std::vector<std::pair<uint8_t, Worker>> w;
  w.emplace_back(0, Worker{{loopback::LoopbackDomainInfo{fabric, "lo", 1}}, {}});
  return TransferEngine::create(std::move(w), nullptr).value();
}

TEST(HostBufferTest, BuffersComeInPowerOfTwoClassesAndAreReused) {
  auto fabric = loopback::LoopbackFabric::create();
  auto e = engine(fabric);
  HostBufferAllocator alloc(e);
  uint64_t first_addr = 0, first_mr = 0;
  {
    auto a = alloc.allocate(100).value();
    EXPECT_EQ(a.capacity, 128u);
    first_addr = a.addr;
    first_mr = a.mr;
  }
  auto again = alloc.allocate(128).value();
  EXPECT_EQ(again.addr, first_addr);
  EXPECT_EQ(again.mr, first_mr);
  auto other = alloc.allocate(100).value();  // the first is out: a new buffer
  EXPECT_NE(other.addr, first_addr);
  EXPECT_EQ(other.capacity, 128u);
  EXPECT_EQ(alloc.allocate(0).value().capacity, 1u);
  EXPECT_EQ(alloc.allocate(1).value().capacity, 1u);
  EXPECT_EQ(alloc.allocate(4097).value().capacity, 8192u);
  e->stop();
}

TEST(HostBufferTest, AFailedRegistrationCachesNothing) {
  auto fabric = loopback::LoopbackFabric::create();
  auto e = engine(fabric);
  HostBufferAllocator alloc(e);
  fabric->fail_next_registrations(1);
  auto failed = alloc.allocate(64);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "DomainError: injected registration failure");
  EXPECT_TRUE(alloc.allocate(64));  // the registration is tried again
  e->stop();
  EXPECT_EQ(alloc.allocate(1 << 20).error().to_string(), "FabricLibError: Worker is down");
  EXPECT_EQ(alloc.allocate(uint64_t{1} << 63).error().to_string(), "FabricLibError: Host buffer size too large");
}

}  // namespace
}  // namespace fabric_lib
