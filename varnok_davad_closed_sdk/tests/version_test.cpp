#include <cstring>

#include <gtest/gtest.h>

#include "varnok_davad_closed_sdk/closed_sdk.h"

TEST(ClosedSdkVersion, QueriesAgree) {
  EXPECT_EQ(varnok_davad_closed_abi_version(), 9u);
  EXPECT_EQ(varnok_davad_closed_sdk_schema_version(), 7u);
  for (uint32_t v : {8u, 10u, 0u}) EXPECT_EQ(varnok_davad_closed_check_abi_compatible(v), -1) << v;
  EXPECT_EQ(varnok_davad_closed_check_abi_compatible(9), 0);

  ClosedSdkVersionInfo info = varnok_davad_closed_query_version();
  EXPECT_EQ(info.abi_version, 9u);
  EXPECT_EQ(info.sdk_schema_version, 7u);
  EXPECT_STREQ(info.sdk_version, "0.2.1");
  EXPECT_EQ(info.sdk_version, info.required_open_surface_version);
  EXPECT_EQ(info.sdk_version, varnok_davad_closed_sdk_version());
  EXPECT_STREQ(info.boundary_mode, "closed-sdk-consumer");

  RuntimeAnchor anchor = varnok_davad_closed_runtime_anchor();
  EXPECT_EQ(anchor.a, 936u);
  EXPECT_EQ(anchor.b, 424u);
  EXPECT_EQ(anchor.c, 184u);
  EXPECT_EQ(varnok_davad_closed_runtime_anchor_checksum(), 809241447236520ULL);
}
