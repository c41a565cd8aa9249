#include "varnok_kv/config/network.h"

#include <gtest/gtest.h>

namespace varnok_kv::config {
namespace {

KvError invalid(std::string m) { return ConfigError::InvalidClientConfig{std::move(m)}; }

TEST(Network, HostPortChecks) {
  struct Case {
    std::string value;
    std::optional<std::string> message;  // none: passes
  };
  const std::vector<Case> cases{
      {"10.0.0.1:2379", std::nullopt},
      {"etcd.local:2379", std::nullopt},
      {" etcd:2379 ", std::nullopt},
      {"h:+80", std::nullopt},
      {"h:00080", std::nullopt},
      {"h:65535", std::nullopt},
      {"  ", "L must be a non-empty string"},
      {"http://h:1", "L must be raw host:port (no scheme), got: http://h:1"},
      {"h", "L must match '{str}:{int}', got: h"},
      {"h:", "L must match '{str}:{int}', got: h:"},
      {":80", "L must match '{str}:{int}', got: :80"},
      {"::1:80", "L must match '{str}:{int}', got: ::1:80"},
      {"[::1]:80", "L must match '{str}:{int}', got: [::1]:80"},
      {"h:-1", "L port must be an integer, got: h:-1"},
      {"h:80a", "L port must be an integer, got: h:80a"},
      {"h:+", "L port must be an integer, got: h:+"},
      {"h:4294967296", "L port must be an integer, got: h:4294967296"},
      {"h:0", "L port out of range (1..=65535), got: h:0"},
      {"h:65536", "L port out of range (1..=65535), got: h:65536"},
  };
  for (const auto& c : cases) {
    auto got = validate_host_port_no_scheme(c.value, "L");
    if (c.message) {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error(), invalid(*c.message)) << c.value;
    } else {
      EXPECT_TRUE(got.has_value()) << c.value << ": " << got.error().display();
    }
  }
  EXPECT_EQ(normalize_etcd_addresses({"a:1", " b:2 ", "a:1"}),
            (std::vector<std::string>{"http://a:1", "http://b:2", "http://a:1"}));
  EXPECT_EQ(normalize_etcd_addresses({}), std::vector<std::string>{});
  EXPECT_EQ(normalize_etcd_addresses({"a:1", "b"}).error(), invalid("etcd address must match '{str}:{int}', got: b"));
}

TEST(Network, MemberNetworkAndProtocol) {
  using Map = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(resolve_member_network_config(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(resolve_member_network_config(NetworkConfigYaml{}).value(), std::nullopt);
  EXPECT_EQ(
      resolve_member_network_config(NetworkConfigYaml{std::nullopt, Map{{"1.1.1.1", {"2.2.2.2"}}}, {}, {}}).error(),
      invalid("network.primary_ip_to_extended_ips requires network.subnet_whitelist"));
  EXPECT_EQ(resolve_member_network_config(NetworkConfigYaml{std::vector<std::string>{}, std::nullopt, {}, {}}).value(),
            NetworkConfig({}, std::nullopt));

  using M = TcpThreadReactorWaitMode;
  EXPECT_EQ(resolve_protocol_config(std::nullopt, true, false),
            (ProtocolConfig{ProtocolType::Rdma, std::nullopt, M::BusyPoll}));
  EXPECT_EQ(resolve_protocol_config(std::nullopt, false, true),
            (ProtocolConfig{ProtocolType::Tcp, std::nullopt, M::EventDriven}));
  EXPECT_EQ(resolve_protocol_config(NetworkConfigYaml{{}, {}, " a, b ", M::BusyPoll}, false, true),
            (ProtocolConfig{ProtocolType::Tcp, "a, b", M::BusyPoll}));
  EXPECT_EQ(resolve_protocol_config(NetworkConfigYaml{{}, {}, "\t", {}}, true, false).error(),
            invalid("network.rdma_device_names must be a non-empty string"));

  const ProtocolConfig tcp{ProtocolType::Tcp, "x", M::BusyPoll};
  const std::optional<std::vector<std::string>> names = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(apply_test_spec_rdma_device_names_to_protocol(tcp, names), tcp);
  EXPECT_EQ(
      apply_test_spec_rdma_device_names_to_protocol({ProtocolType::Rdma, "x", M::BusyPoll}, names).rdma_device_names,
      "a,b");
  EXPECT_EQ(apply_test_spec_rdma_device_names_to_protocol({ProtocolType::Rdma, "x", M::BusyPoll}, std::nullopt)
                .rdma_device_names,
            "x");
}

}  // namespace
}  // namespace varnok_kv::config
