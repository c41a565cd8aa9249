// Device discovery on a host without RDMA devices, and the pure parts of the descriptions.
#include <gtest/gtest.h>
#include <rdma/fabric.h>

#include "fabric-lib/discovery.h"

namespace fabric_lib {
namespace {

TEST(DiscoveryTest, AHostWithoutDevicesListsNothingAndSaysWhy) {
  // Without RDMA support in the kernel the list itself fails; with it, it is empty.
  auto verbs_list = verbs::VerbsDeviceList::get_all_devices();
  if (verbs_list) {
    EXPECT_EQ(verbs_list->count(), 0);
  } else {
    ASSERT_TRUE(verbs_list.error().as<FabricLibError::Verbs>());
    EXPECT_EQ(verbs_list.error().as<FabricLibError::Verbs>()->error.context, "ibv_get_device_list");
  }
  auto efa = efa::get_efa_domains();
  ASSERT_FALSE(efa);
  ASSERT_TRUE(efa.error().as<FabricLibError::Libfabric>());
  EXPECT_EQ(efa.error().as<FabricLibError::Libfabric>()->error.context, "fi_getinfo");
  EXPECT_TRUE(efa.error().to_string().starts_with("LibfabricError: code ")) << efa.error().to_string();

  const auto found = discover_domains();
  EXPECT_TRUE(found.domains.empty());
  ASSERT_EQ(found.reasons.size(), 2u);
  EXPECT_TRUE(found.reasons[0].starts_with("no verbs device: ")) << found.reasons[0];
  EXPECT_TRUE(found.reasons[1].starts_with("no EFA domain: LibfabricError: code ")) << found.reasons[1];
}

TEST(DiscoveryTest, RateTextsGiveBitsPerSecond) {
  EXPECT_EQ(verbs::parse_rate_text("100 Gb/sec (4X EDR)\n"), 100'000'000'000u);
  EXPECT_EQ(verbs::parse_rate_text("25 Gb/sec (1X EDR)"), 25'000'000'000u);
  EXPECT_EQ(verbs::parse_rate_text("2.5 Gb/sec"), 2'500'000'000u);
  EXPECT_EQ(verbs::parse_rate_text(""), 0u);
  EXPECT_EQ(verbs::parse_rate_text("fast"), 0u);
  EXPECT_EQ(verbs::parse_rate_text("-4 Gb/sec"), 0u);
  EXPECT_EQ(verbs::parse_rate_text("1e30 Gb/sec"), UINT64_MAX);
}

TEST(DiscoveryTest, EfaDescriptionsCopyTheirRecord) {
  fi_info* info = ::fi_dupinfo(nullptr);
  ASSERT_NE(info, nullptr);
  info->domain_attr->name = ::strdup("efa_0-rdm");
  efa::EfaDomainInfo one(info);
  efa::EfaDomainInfo two = one;
  EXPECT_NE(two.get(), one.get());
  EXPECT_EQ(two.name(), "efa_0-rdm");
  EXPECT_EQ(one.link_speed(), 0u);  // no NIC attributes
}

}  // namespace
}  // namespace fabric_lib
