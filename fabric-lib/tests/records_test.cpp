#include <gtest/gtest.h>

#include <cerrno>

#include "fabric-lib/error.h"
#include "fabric-lib/imm_count.h"
#include "fabric-lib/records.h"

namespace fabric_lib {
namespace {

DomainAddress addr(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> v(bytes);
  return DomainAddress::copy_from(std::span<const uint8_t>(v));
}

TEST(DomainAddressTest, TextEqualityAndSharedCopies) {
  const auto a = addr({0x0a, 0xff, 0x00});
  EXPECT_EQ(a.to_string(), "0aff00");
  const auto copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_EQ(copy.bytes().data(), a.bytes().data());  // copies share the bytes
  EXPECT_EQ(a.hash(), addr({0x0a, 0xff, 0x00}).hash());
  EXPECT_FALSE(a == addr({0x0a, 0xff, 0x01}));
}

TEST(DescriptorJsonTest, EncodesCompactlyAndRoundTrips) {
  MemoryRegionDescriptor d{140000000000, {}};
  d.addr_rkey_list.emplace_back(addr({10, 255, 0}), 4660);
  EXPECT_EQ(to_json(d), R"({"ptr":140000000000,"addr_rkey_list":[[[10,255,0],4660]]})");

  MemoryRegionDescriptor empty;
  EXPECT_EQ(to_json(empty), R"({"ptr":0,"addr_rkey_list":[]})");
  EXPECT_EQ(descriptor_from_json(to_json(empty)).value(), empty);

  MemoryRegionDescriptor five{UINT64_MAX, {}};
  for (uint8_t i = 0; i < 5; ++i) five.addr_rkey_list.emplace_back(addr({i, uint8_t(i + 1)}), uint64_t{1} << (60 - i));
  auto back = descriptor_from_json(to_json(five));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, five);
  EXPECT_EQ(back->addr_rkey_list[4].first.to_string(), "0405");
}

TEST(DescriptorJsonTest, RefusesMalformedForms) {
  for (const char* text : {R"([1,2])", R"({"ptr":-1,"addr_rkey_list":[]})", R"({"ptr":1})",
                           R"({"ptr":1,"addr_rkey_list":[[[256],1]]})", R"({"ptr":1,"addr_rkey_list":[[[1],1,2]]})",
                           R"({"ptr":1,"addr_rkey_list":[["ab",1]]})", R"({"ptr":1.5,"addr_rkey_list":[]})", "{"}) {
    auto r = descriptor_from_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().text.find("struct MemoryRegionDescriptor"), std::string::npos) << r.error().text;
  }
}

TEST(FabricLibErrorTest, DisplayAndDebugTexts) {
  struct Case {
    FabricLibError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {FabricLibError::custom("Worker is down"), "FabricLibError: Worker is down", R"(Custom("Worker is down"))"},
      {FabricLibError::completion("boom"), "Libfabric CompletionError: boom", R"(CompletionError("boom"))"},
      {FabricLibError::domain("x"), "DomainError: x", R"(Domain("x"))"},
      {FabricLibError::verbs_completion("remote access error"), "VerbsCompletionError: remote access error",
       R"(VerbsCompletionError("remote access error"))"},
      {FabricLibError::verbs("ibv_reg_mr", ENOMEM), "VerbsError: code -12 ENOMEM (Cannot allocate memory), context: ibv_reg_mr",
       R"(Verbs(VerbsError { context: "ibv_reg_mr", code: 12 }))"},
      {FabricLibError::errno_value(4000), "-4000", "Errno(4000)"},
      {FabricLibError::errno_value(4096), "Invalid errno 0x1000", "Errno(4096)"},
      {FabricLibError::cudart(kCudaDisabled), std::string(kCudaDisabled),
       R"(Cudart(CudartError { detail: "cuda support is disabled in host-only fabric-lib build" }))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  const auto lf = FabricLibError::libfabric("fi_getinfo", -61).to_string();
  EXPECT_TRUE(lf.starts_with("LibfabricError: code -61 (\"")) << lf;
  EXPECT_TRUE(lf.ends_with("\"), context: fi_getinfo")) << lf;
  EXPECT_EQ(fmt::format("{}", FabricLibError::custom("Worker not found")), "FabricLibError: Worker not found");
}

TEST(ImmCountMapTest, CountsTowardsTheTargetAndStartsAgain) {
  ImmCountMap map;
  EXPECT_EQ(map.inc(7), ImmCountOutcome::NotRegistered);
  map.insert(7, 3, false);
  EXPECT_EQ(map.inc(7), ImmCountOutcome::Counted);
  EXPECT_EQ(map.inc(7), ImmCountOutcome::Counted);
  EXPECT_EQ(map.inc(7), ImmCountOutcome::TargetReached);
  auto entry = map.remove(7);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->counter->load(), 0u);
  EXPECT_FALSE(map.remove(7));

  map.insert(8, 2, false);
  for (int i = 0; i < 2; ++i) (void)map.inc(8);
  EXPECT_EQ(map.inc(8), ImmCountOutcome::Counted);  // a fourth arrival counts towards the next target

  map.insert(9, 1, true);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(map.inc(9), ImmCountOutcome::Counted);
  EXPECT_EQ(map.remove(9)->counter->load(), 5u);
}

}  // namespace
}  // namespace fabric_lib
