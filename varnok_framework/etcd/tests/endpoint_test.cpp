#include "varnok_framework/etcd/endpoint.h"

#include <gtest/gtest.h>

namespace varnok_framework::etcd {
namespace {

TEST(EtcdEndpoint, TargetsOfValidLists) {
  struct Case {
    std::vector<std::string> endpoints;
    std::string target;
    bool round_robin;
  };
  const Case cases[] = {
      {{"127.0.0.1:2379"}, "ipv4:127.0.0.1:2379", false},
      {{"http://127.0.0.1:2379"}, "ipv4:127.0.0.1:2379", false},
      {{"http://127.0.0.1:2379/"}, "ipv4:127.0.0.1:2379", false},
      {{"[::1]:2379"}, "ipv6:[::1]:2379", false},
      {{"etcd-0.cluster:2379"}, "dns:///etcd-0.cluster:2379", false},
      {{"127.0.0.1:1", "http://127.0.0.2:2"}, "ipv4:127.0.0.1:1,127.0.0.2:2", true},
      {{"127.0.0.1:1", "[::1]:2"}, "ipv6:[::ffff:127.0.0.1]:1,[::1]:2", true},
      {{"localhost:1", "127.0.0.1:2"}, "ipv4:127.0.0.1:1,127.0.0.1:2", true},
  };
  for (const auto& c : cases) {
    auto t = channel_target(c.endpoints);
    ASSERT_TRUE(t.has_value()) << c.endpoints.front() << ": " << t.error().message();
    EXPECT_EQ(t->target, c.target);
    EXPECT_EQ(t->round_robin, c.round_robin);
  }
}

TEST(EtcdEndpoint, RefusedLists) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"https://127.0.0.1:2379"},
      {"127.0.0.1:2379", "https://127.0.0.1:2380"},
      {"unix:///tmp/etcd.sock"},
      {"127.0.0.1"},
      {"127.0.0.1:0"},
      {"127.0.0.1:65536"},
      {"127.0.0.1:23x9"},
      {":2379"},
      {"http://127.0.0.1:2379/v3"},
      {"::1:2379"},
      {"[zz]:2379"},
  };
  for (const auto& c : cases) {
    auto t = channel_target(c);
    ASSERT_FALSE(t.has_value()) << (c.empty() ? "<empty>" : c.back());
    EXPECT_EQ(t.error().kind(), EtcdErrorKind::InvalidArgument);
  }
}

TEST(EtcdEndpoint, PrefixRangeEnd) {
  EXPECT_EQ(prefix_range_end("abc"), "abd");
  EXPECT_EQ(prefix_range_end("a\xff"), "b");
  EXPECT_EQ(prefix_range_end("\xff\xff"), std::string(1, '\0'));
  EXPECT_EQ(prefix_range_end(""), std::string(1, '\0'));
}

TEST(EtcdError, ChainAndDisplay) {
  auto inner = EtcdError::rpc(14, "etcd Range failed: UNAVAILABLE: refused");
  auto outer = EtcdError::with_cause("failed to get key k", inner);
  EXPECT_EQ(fmt::format("{}", outer), "failed to get key k");
  EXPECT_EQ(fmt::format("{:#}", outer), "failed to get key k: etcd Range failed: UNAVAILABLE: refused");
  EXPECT_EQ(outer.root_cause().grpc_code(), 14);
  EXPECT_TRUE(outer.is_reconnectable());
  EXPECT_FALSE(EtcdError::rpc(3, "bad").is_reconnectable());
  EXPECT_EQ(EtcdError::rpc(1, "x").kind(), EtcdErrorKind::Cancelled);
}

}  // namespace
}  // namespace varnok_framework::etcd
