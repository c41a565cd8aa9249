#include <gtest/gtest.h>

#include <fstream>

#include "communication_core/membership/address_selection.h"
#include "communication_core/membership/etcd_ops.h"
#include "communication_core/membership/fencing.h"
#include "communication_core/membership/member_identity.h"
#include "communication_core/membership/metadata_enrichment.h"
#include "communication_core/membership/rdma_resolution.h"
#include "testing/temp_dir.h"

namespace communication_core::membership {
namespace {

namespace mm = varnok_davad_contract::member_metadata;
using Strings = std::vector<std::string>;

TEST(AddressSelection, HostIpTable) {
  struct Case {
    std::optional<std::string> value;
    std::string result;  // joined list, "none", or the error text
  };
  const Case cases[] = {
      {" 10.0.0.1, 10.0.0.2 10.0.0.1", "10.0.0.1,10.0.0.2"},
      {",,,", "none"},
      {std::nullopt, "none"},
      {"fd00::0001", "fd00::1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"127.0.0.2", "Network error: HOST_IP must not contain loopback address: 127.0.0.2"},
      {"fe80::1", "Network error: HOST_IP must not contain IPv6 link-local address: fe80::1"},
      {"1.2.3.4,10.0.0.300", "Network error: Invalid HOST_IP value \"1.2.3.4,10.0.0.300\": invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    auto r = resolve_explicit_local_addresses(c.value);
    std::string got;
    if (!r) {
      got = r.error().to_string();
    } else if (!*r) {
      got = "none";
    } else {
      for (const auto& a : **r) got += (got.empty() ? "" : ",") + a;
    }
    EXPECT_EQ(got, c.result);
  }
  EXPECT_EQ(usable_discovered_addresses({"127.0.0.1", "::1", "fe80::2", "10.1.1.1", "FD00::1"}),
            (Strings{"10.1.1.1", "fd00::1"}));
}

TEST(AddressSelection, NetworkFilterTable) {
  using Map = std::map<std::string, Strings>;
  struct Case {
    Strings local;
    NetworkConfig config;
    std::string result;
  };
  const Case cases[] = {
      {{"192.168.1.5"}, {{"10.1.0.0/16"}, Map{{"192.168.1.5", {"10.1.2.3"}}}}, "10.1.2.3"},
      {{"192.168.1.5"}, {{}, Map{{"192.168.1.5", {"10.1.2.3"}}}}, "192.168.1.5,10.1.2.3"},
      {{"10.0.0.1", "fd00::1", "10.0.0.1"}, {{"0.0.0.0/0"}, std::nullopt}, "10.0.0.1"},
      {{"10.0.0.1"}, {{"bad"}, std::nullopt},
       "Invalid cluster configuration: Invalid master.network.subnet_whitelist cidr='bad': missing '/'"},
      {{"10.0.0.1"}, {{"11.0.0.0/8"}, std::nullopt},
       "Invalid cluster configuration: No candidate IP matches master.network.subnet_whitelist=[\"11.0.0.0/8\"]; "
       "local_ips=[\"10.0.0.1\"]; candidate_ips=[\"10.0.0.1\"]"},
  };
  for (const auto& c : cases) {
    auto r = filter_addresses_by_network_cfg(c.local, c.config);
    std::string got;
    if (!r) {
      got = r.error().to_string();
    } else {
      for (const auto& a : *r) got += (got.empty() ? "" : ",") + a;
    }
    EXPECT_EQ(got, c.result);
  }
}

TEST(MemberIdentity, KeysAndIdentityChecks) {
  EXPECT_EQ(share_group_member_key("c1", "node-a", -5, "node-b"),
            "/varnok_davad_share_group/c1/owner/node-a/start_time/-5/members/node-b");
  EXPECT_EQ(share_group_member_key("c", "o", 0, "m"), "/varnok_davad_share_group/c/owner/o/start_time/0/members/m");

  struct Case {
    std::optional<std::string> host, uuid;
    MemberMetadata metadata;
    bool refresh, conflict;
  };
  const Case cases[] = {
      {"node-1", std::nullopt, {{"hostname", "  node-1 "}}, false, false},
      {" node-1", std::nullopt, {{"hostname", "node-1"}}, true, true},
      {std::nullopt, std::nullopt, {{"hostname", "  "}, {"product_uuid", "\t"}}, false, false},
      {"h1", "u1", {{"hostname", "h2"}, {"product_uuid", "u1"}}, true, false},
      {"h1", "u1", {{"hostname", "h1"}, {"product_uuid", "u2"}}, true, true},
      {"h1", std::nullopt, {{"hostname", "h2"}, {"product_uuid", "u2"}}, true, true},
      {"h1", "u1", {}, true, false},
  };
  for (const auto& c : cases) {
    mm::MemberRdmaControl control{1, c.host, c.uuid, {}};
    EXPECT_EQ(needs_machine_identity_refresh(control, c.metadata), c.refresh);
    EXPECT_EQ(machine_identity_conflicts_with_metadata(control, c.metadata), c.conflict);
  }

  EXPECT_TRUE(validate_rdma_control_enabled_devices({}));
  EXPECT_TRUE(validate_rdma_control_enabled_devices({" mlx5_0 ", ""}));
  auto bad = validate_rdma_control_enabled_devices({"mlx5_0", "mlx5_1:1", "mlx5_2:1"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("port-scoped entry `mlx5_1:1`"), std::string::npos);
  EXPECT_EQ(bad.error().find("mlx5_2:1"), std::string::npos);
}

mm::RdmaPortSnapshot port(std::string device, uint8_t n, bool usable) {
  mm::RdmaPortSnapshot p;
  p.device = device;
  p.port = n;
  p.port_key = fmt::format("{}:{}", device, n);
  p.usable = usable;
  return p;
}

TEST(RdmaResolution, Rules) {
  EXPECT_EQ(normalize_rdma_port_keys({" mlx5_1", "mlx5_0", "", "mlx5_0 "}), (Strings{"mlx5_0", "mlx5_1"}));
  using varnok_davad_contract::RdmaControlExplicit;
  EXPECT_TRUE(validate_cluster_manager_rdma_control_init(varnok_davad_contract::RdmaControlDefault{}));
  EXPECT_TRUE(validate_cluster_manager_rdma_control_init(varnok_davad_contract::RdmaControlAllProbed{}));
  auto bad = validate_cluster_manager_rdma_control_init(RdmaControlExplicit{{"mlx5_0:1"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ClusterError::Kind::InvalidConfiguration);

  const std::vector<mm::RdmaPortSnapshot> ports{port("mlx5_0", 1, true), port("mlx5_0", 2, false), port("mlx5_1", 1, true)};
  EXPECT_EQ(resolve_desired_rdma_ports(ports, {"mlx5_0"}), (Strings{"mlx5_0:1", "mlx5_0:2"}));
  EXPECT_EQ(resolve_effective_rdma_ports(ports, {"mlx5_0"}), (Strings{"mlx5_0:1"}));
  EXPECT_EQ(resolve_effective_rdma_devices(ports, {"mlx5_0"}), (Strings{"mlx5_0"}));
  EXPECT_TRUE(resolve_desired_rdma_ports(ports, {" mlx5_0"}).empty());
  EXPECT_EQ(rdma_probe_port_briefs({port("d", 1, true)}),
            (Strings{"d:1 usable=true open_ok=false alloc_pd_ok=false netdev=None last_error=None"}));

  const MemberMetadata md{{"hostname", "h"}};
  auto stored = parse_rdma_control_enabled_devices(
      R"({"node_start_time":7,"machine_hostname":"h","enabled_devices":["mlx5_1","mlx5_0"]})", 7, md);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->enabled_devices, (Strings{"mlx5_0", "mlx5_1"}));
  EXPECT_TRUE(stored->needs_publish);
  auto own = parse_rdma_control_enabled_devices(R"({"node_start_time":7,"machine_hostname":"h","enabled_devices":["mlx5_0"]})",
                                                7, md);
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->needs_publish);
  EXPECT_FALSE(own->identity_conflict);
  EXPECT_FALSE(parse_rdma_control_enabled_devices(R"({"node_start_time":7,"enabled_devices":["a:1"]})", 7, md));
}

TEST(MetadataEnrichment, FactsMaskingAndIpcRoot) {
  varnok_testing::TempDir dir;
  MachineFactSources sources;
  sources.hostname_file = dir.path() / "hostname";
  sources.product_uuid_file = dir.path() / "missing_uuid";
  sources.cmdline_file = dir.path() / "cmdline";
  std::ofstream(sources.hostname_file) << "  box-1\n";
  const std::string cmdline("prog\0--token=abc\0--api-key\0xyz\0--name=n\0", 40);
  std::ofstream(sources.cmdline_file, std::ios::binary) << cmdline;
  auto md = enrich_member_metadata({{"hostname", "given"}, {"product_uuid", "kept"}}, sources);
  EXPECT_EQ(md["hostname"], "box-1");
  EXPECT_EQ(md["product_uuid"], "kept");  // unreadable: nothing replaces it, no program is run
  EXPECT_EQ(md["pid"], std::to_string(::getpid()));
  EXPECT_EQ(md["cmd"], "prog --token=*** --api-key *** --name=n");

  std::ofstream(sources.hostname_file) << " \n";
  EXPECT_EQ(enrich_member_metadata({}, sources).count("hostname"), 0u);

  EXPECT_EQ(normalize_local_ipc_root_for_metadata("  ").error().to_string(),
            "Invalid cluster configuration: local_ipc_root cannot be empty");
  auto root = normalize_local_ipc_root_for_metadata((dir.path() / "a" / ".." / "ipc").string());
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, std::filesystem::canonical(dir.path() / "ipc").string());
}

TEST(EtcdOps, RetryableErrors) {
  using etcd::EtcdError;
  using etcd::EtcdErrorKind;
  EXPECT_TRUE(is_retryable_member_delete_error(EtcdError::rpc(14, "unavailable")));
  EXPECT_TRUE(is_retryable_member_delete_error(EtcdError::rpc(4, "deadline")));
  EXPECT_TRUE(is_retryable_member_delete_error(EtcdError::rpc(2, "etcdserver: request timed out")));
  EXPECT_FALSE(is_retryable_member_delete_error(EtcdError::rpc(5, "not found")));
  EXPECT_FALSE(is_retryable_member_delete_error(EtcdError(EtcdErrorKind::WatchCanceled, "request timed out")));
  EXPECT_TRUE(is_retryable_member_delete_error(EtcdError::with_cause("ctx", EtcdError::rpc(14, "x"))));
  EXPECT_EQ(debug_duration(std::chrono::seconds(10)), "10s");
  EXPECT_EQ(debug_duration(std::chrono::milliseconds(500)), "500ms");
  EXPECT_EQ(linear_retry_delay(3), std::chrono::milliseconds(600));
  EXPECT_EQ(linear_retry_delay(11), std::chrono::milliseconds(2000));
}

TEST(Fencing, RecordedPidAlive) {
  EXPECT_EQ(recorded_pid_alive(std::nullopt), std::nullopt);
  for (const char* text : {"", "+", "-1", "4294967296", "12a"}) EXPECT_EQ(recorded_pid_alive(std::string(text)), std::nullopt);
  EXPECT_EQ(recorded_pid_alive(std::to_string(::getpid())), true);
}

}  // namespace
}  // namespace communication_core::membership
