#include "varnok_davad_contract/membership/cluster_member.h"

#include <gtest/gtest.h>

#include "varnok_davad_contract/membership/text_util.h"

namespace varnok_davad_contract {
namespace {

ClusterMember full_member() {
  ClusterMember m;
  m.id = "node-a";
  m.addresses = {"10.0.0.1", "fd00::1"};
  m.port = 7000;
  m.node_start_time = 1700000000;
  m.metadata = {{"role", "client"}, {"note", "q\"b\\c\n\x01"}};
  m.sub_cluster = "sc1";
  m.network = NetworkConfig{{"10.0.0.0/8"}, std::map<std::string, std::vector<std::string>>{
                                                {"10.0.0.1", {"10.1.0.1"}}, {"10.0.0.0", {}}}};
  return m;
}

TEST(ClusterMemberJson, GoldenTexts) {
  ClusterMember bare;
  bare.id = "m1";
  bare.node_start_time = 5;
  EXPECT_EQ(cluster_member_to_json(bare),
            R"({"id":"m1","addresses":[],"port":null,"node_start_time":5,"metadata":{}})");
  EXPECT_EQ(cluster_member_to_json(full_member()),
            R"({"id":"node-a","addresses":["10.0.0.1","fd00::1"],"port":7000,"node_start_time":1700000000,)"
            R"("metadata":{"note":"q\"b\\c\n\u0001","role":"client"},"sub_cluster":"sc1",)"
            R"("network":{"subnet_whitelist":["10.0.0.0/8"],"primary_ip_to_extended_ips":)"
            R"({"10.0.0.0":[],"10.0.0.1":["10.1.0.1"]}}})");
}

TEST(ClusterMemberJson, RoundTripAndReaderRules) {
  const auto m = full_member();
  auto back = cluster_member_from_json(cluster_member_to_json(m));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);

  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted; "": refused with any text
  };
  const Case cases[] = {
      {R"({"id":"a","addresses":[],"node_start_time":1,"metadata":{},"foo":3})", nullptr},
      {R"({"id":"a","addresses":[],"node_start_time":1,"metadata":{},"port":null,"network":null})", nullptr},
      {R"({"id":"a","addresses":[],"node_start_time":1})", "missing field `metadata`"},
      {R"({"addresses":[],"node_start_time":1,"metadata":{}})", "missing field `id`"},
      {R"({"id":"a","id":"b","addresses":[],"node_start_time":1,"metadata":{}})", "duplicate field `id`"},
      {R"({"id":"a","addresses":[],"node_start_time":1,"metadata":{},"port":65536})", "out of range"},
      {R"({"id":"a","addresses":[],"node_start_time":1,"metadata":{},"network":{"subnet_whitelist":[],"x":1}})",
       "unknown field `x`, expected `subnet_whitelist` or `primary_ip_to_extended_ips`"},
      {R"({"id":"a","addresses":[],"node_start_time":1,"metadata":{},"network":{}})",
       "missing field `subnet_whitelist`"},
      {R"([1,2])", "expected struct ClusterMember"},
      {R"({"id":)", ""},
  };
  for (const auto& c : cases) {
    auto r = cluster_member_from_json(c.json);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.json << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
  auto absent = cluster_member_from_json(R"({"id":"a","addresses":["x"],"node_start_time":-1,"metadata":{}})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->port);
  EXPECT_FALSE(absent->sub_cluster);
  EXPECT_FALSE(absent->network);
  EXPECT_EQ(absent->node_start_time, -1);
}

TEST(NodeRole, FromMetadata) {
  struct Case {
    MemberMetadata metadata;
    NodeRole role;
  };
  const Case cases[] = {
      {{}, NodeRole::Unknown},
      {{{"role", "Master"}}, NodeRole::Unknown},
      {{{"role", ""}, {"master", "true"}}, NodeRole::Unknown},
      {{{"role", "external_client"}}, NodeRole::External},
      {{{"master", "true"}, {"client", "true"}}, NodeRole::Master},
      {{{"master", "yes"}, {"client", "true"}}, NodeRole::Client},
      {{{"external_client", "true"}}, NodeRole::External},
      {{{"kv_ssd_storage", "true"}}, NodeRole::Unknown},
      {{{"kv_ssd_storage", "false"}}, NodeRole::Unknown},
  };
  for (const auto& c : cases) {
    ClusterMember m;
    m.metadata = c.metadata;
    EXPECT_EQ(m.node_role(), c.role);
  }
  EXPECT_EQ(node_role_from_str("client"), NodeRole::Client);
  EXPECT_EQ(node_role_from_str("unknown"), NodeRole::Unknown);
  EXPECT_EQ(fmt::format("{}", NodeRole::External), "external_client");
}

TEST(ClusterErrorText, DisplayForms) {
  EXPECT_EQ(fmt::format("{}", ClusterError::etcd_connection({"a", "b"}, "timeout")),
            R"(Failed to connect to etcd: timeout, endpoints: ["a", "b"])");
  EXPECT_EQ(fmt::format("{}", ClusterError::operation_failed("Lease ID is not set")),
            "Cluster operation failed: Lease ID is not set");
  EXPECT_EQ(fmt::format("{}", ClusterError::of(ClusterError::Kind::EventCallbackNotSet, "")),
            "Event callback not set. Call set_event_callback() first");
}

TEST(IpCidr, ParseTable) {
  struct Case {
    std::string text;
    std::string result;  // "addr/len" or the error text
  };
  const Case cases[] = {
      {" 10.1.2.3/24 ", "10.1.2.3/24"},
      {"10.0.0.0 / 8", "10.0.0.0/8"},
      {"10.0.0.0/0", "10.0.0.0/0"},
      {"::/0", "::/0"},
      {"10.0.0.0/32", "10.0.0.0/32"},
      {"10.0.0.0/33", "ipv4 prefix out of range: 33"},
      {"fd00::/128", "fd00::/128"},
      {"fd00::/129", "ipv6 prefix out of range: 129"},
      {"", "missing '/'"},
      {"   ", "missing '/'"},
      {"10.0.0.0", "missing '/'"},
      {"/8", "invalid ip '': invalid IP address syntax"},
      {"10.0.0.0/8/9", "invalid prefix '8/9': invalid digit found in string"},
      {"10.0.0.0/", "invalid prefix '': cannot parse integer from empty string"},
      {"10.0.0.0/256", "invalid prefix '256': number too large to fit in target type"},
      {"10.0.0.0/+8", "10.0.0.0/8"},
      {"10.0.0.0/-8", "invalid prefix '-8': invalid digit found in string"},
      {"10.0.0.0/+", "invalid prefix '+': invalid digit found in string"},
      {"10.0.0.300/8", "invalid ip '10.0.0.300': invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    auto r = parse_ip_cidr(c.text);
    const std::string got = r ? fmt::format("{}/{}", r->address.to_string(), r->prefix_len) : r.error();
    EXPECT_EQ(got, c.result) << "input: '" << c.text << "'";
    EXPECT_EQ(validate_ip_cidr(c.text).has_value(), r.has_value());
  }
}

TEST(NetworkConfig, ArrayAndObjectForms) {
  using Map = std::map<std::string, std::vector<std::string>>;
  struct Case {
    const char* json;
    std::optional<NetworkConfig> expected;  // nullopt: refused
    const char* error = "";
  };
  const Case cases[] = {
      {R"([["10.0.0.0/8"],null])", NetworkConfig{{"10.0.0.0/8"}, std::nullopt}},
      {R"([[],{"10.0.0.1":["10.0.0.2"]}])", NetworkConfig{{}, Map{{"10.0.0.1", {"10.0.0.2"}}}}},
      {R"([["10.0.0.0/8"]])", std::nullopt, "invalid length 1, expected struct NetworkConfig with 2 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct NetworkConfig with 2 elements"},
      {R"([[],null,1])", std::nullopt, "invalid length 3, expected struct NetworkConfig with 2 elements"},
      {R"([null,null])", std::nullopt, "invalid type for field `subnet_whitelist`"},
      {R"("10.0.0.0/8")", std::nullopt, "expected struct NetworkConfig"},
      {R"({"subnet_whitelist":["10.0.0.0/8"],"primary_ip_to_extended_ips":null})",
       NetworkConfig{{"10.0.0.0/8"}, std::nullopt}},
      {R"({"subnet_whitelist":[],"subnet_whitelist":[]})", std::nullopt, "duplicate field `subnet_whitelist`"},
  };
  for (const auto& c : cases) {
    auto r = network_config_from_json(c.json);
    if (c.expected) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(*r, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
  // The array form is read inside member records too.
  auto m = cluster_member_from_json(
      R"({"id":"a","addresses":[],"node_start_time":1,"metadata":{},"network":[["fd00::/64"],null]})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->network, (NetworkConfig{{"fd00::/64"}, std::nullopt}));
}

TEST(NetworkConfig, EqualityAndJson) {
  NetworkConfig a{{"10.0.0.0/8", "fd00::/64"}, std::nullopt};
  NetworkConfig b{{"fd00::/64", "10.0.0.0/8"}, std::nullopt};
  NetworkConfig c{{"10.0.0.0/8", "fd00::/64"}, std::map<std::string, std::vector<std::string>>{}};
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(network_config_to_json(a), R"({"subnet_whitelist":["10.0.0.0/8","fd00::/64"]})");
  EXPECT_EQ(network_config_from_json(network_config_to_json(c)).value(), c);
  // Encoded construction arguments tell an absent network from a present one without a map.
  ClusterManagerNewArg x, y;
  y.network = NetworkConfig{};
  EXPECT_NE(codec::encode(x), codec::encode(y));
  auto decoded = codec::decode<ClusterManagerNewArg>(codec::encode(y));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->network, y.network);
}

TEST(TextUtil, BlankAndIntegers) {
  EXPECT_TRUE(text_util::is_blank(" \n\u00a0\u3000"));
  EXPECT_FALSE(text_util::is_blank("\u00a0 x\t"));
  EXPECT_EQ(text_util::parse_i64("+5").value(), 5);
  EXPECT_EQ(text_util::parse_i64("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(text_util::parse_i64("9223372036854775808").error(), text_util::kTooLarge);
  EXPECT_EQ(text_util::parse_i64(" 1").error(), text_util::kInvalidDigit);
  EXPECT_EQ(text_util::parse_i64("-").error(), text_util::kInvalidDigit);
  EXPECT_EQ(text_util::normalize_names({" mlx5_1", "mlx5_0", "", "mlx5_0 "}),
            (std::vector<std::string>{"mlx5_0", "mlx5_1"}));
}

}  // namespace
}  // namespace varnok_davad_contract
