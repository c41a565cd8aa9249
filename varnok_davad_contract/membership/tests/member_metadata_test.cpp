#include "varnok_davad_contract/membership/member_metadata.h"

#include <gtest/gtest.h>

namespace varnok_davad_contract::member_metadata {
namespace {

RdmaPortSnapshot sample_port() {
  RdmaPortSnapshot p;
  p.device = "mlx5_0";
  p.port = 1;
  p.port_key = "mlx5_0:1";
  p.netdev = "eth0";
  p.speed_gbps = 100;
  p.link_layer = RdmaLinkLayer::Ethernet;
  p.port_state = RdmaPortState::ActiveDefer;
  p.phys_state = RdmaPhysState::PortConfigurationTraining;
  p.active_mtu_bytes = 4096;
  p.lid = 3;
  p.gid_count = 8;
  p.open_ok = true;
  p.usable = true;
  return p;
}

TEST(MemberKeys, Layout) {
  EXPECT_EQ(cluster_member_base_key("c1", "m1"), "/varnok_davad_member_base/c1/members/m1");
  EXPECT_EQ(cluster_member_base_key("c1", "a/b"), "/varnok_davad_member_base/c1/members/a/b");
  EXPECT_EQ(cluster_member_ext_prefix("c1"), "/varnok_davad_member_ext/c1/members");
  EXPECT_EQ(cluster_owner_rdma_control_key("c1", "o1"), "/varnok_davad_rdma_control/c1/owners/o1");
}

TEST(ShareGroupOwnerRefFromMetadata, Table) {
  struct Case {
    MemberMetadata metadata;
    std::optional<ShareGroupOwnerRef> expected;
  };
  const Case cases[] = {
      {{{"shared_storage_node_id", "o1"}, {"shared_storage_node_start_time", "17"}}, ShareGroupOwnerRef{"o1", 17}},
      {{{"shared_storage_node_id", "o1"}, {"shared_storage_node_start_time", " 17"}}, std::nullopt},
      {{{"shared_storage_node_id", "o1"}, {"shared_storage_node_start_time", ""}}, std::nullopt},
      {{{"shared_storage_node_id", "o1"}}, std::nullopt},
      {{{"shared_storage_node_id", "o1"}, {"shared_storage_node_start_time", "+5"}}, ShareGroupOwnerRef{"o1", 5}},
      {{{"shared_storage_node_id", ""}, {"shared_storage_node_start_time", "-5"}}, ShareGroupOwnerRef{"", -5}},
      {{{"shared_storage_node_id", "o1"}, {"shared_storage_node_start_time", "9223372036854775808"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(share_group_owner_ref_from_metadata(c.metadata), c.expected);
}

TEST(RdmaRecords, GoldenJson) {
  MemberRdmaControl control{12, std::nullopt, std::nullopt, {"mlx5_0"}};
  EXPECT_EQ(member_rdma_control_to_json(control), R"({"node_start_time":12,"enabled_devices":["mlx5_0"]})");
  control.machine_hostname = "h";
  control.machine_product_uuid = "u";
  EXPECT_EQ(member_rdma_control_to_json(control),
            R"({"node_start_time":12,"machine_hostname":"h","machine_product_uuid":"u","enabled_devices":["mlx5_0"]})");
  EXPECT_EQ(member_rdma_control_from_json(member_rdma_control_to_json(control)).value(), control);
  EXPECT_EQ(member_rdma_control_from_json(R"({"node_start_time":1,"machine_hostname":null,"enabled_devices":[],"x":1})")
                .value(),
            (MemberRdmaControl{1, std::nullopt, std::nullopt, {}}));

  MemberRdmaRuntime runtime;
  runtime.node_start_time = 7;
  runtime.ports = {sample_port()};
  runtime.desired_enabled_ports = {"mlx5_0:1"};
  runtime.transfer_engine = {MemberRdmaTransferEngineState::Running, 2};
  const std::string golden =
      R"({"node_start_time":7,"probe_error":null,"ports":[{"device":"mlx5_0","port":1,"port_key":"mlx5_0:1",)"
      R"("netdev":"eth0","pci_bdf":null,"pcie_max_bandwidth_mbps":null,"numa_node":null,"speed_gbps":100,)"
      R"("driver":null,"firmware":null,"link_layer":"ethernet","port_state":"active_defer",)"
      R"("phys_state":"port_configuration_training","active_mtu_bytes":4096,"lid":3,"gid_count":8,)"
      R"("open_ok":true,"alloc_pd_ok":false,"usable":true,"last_error":null}],)"
      R"("desired_enabled_ports":["mlx5_0:1"],"effective_enabled_ports":[],)"
      R"("transfer_engine":{"state":"running","consecutive_start_failures":2}})";
  EXPECT_EQ(member_rdma_runtime_to_json(runtime), golden);
  EXPECT_EQ(member_rdma_runtime_from_json(golden).value(), runtime);
}

TEST(RdmaRecords, ReaderRules) {
  auto port_json = rdma_port_snapshot_to_json(sample_port());
  auto with = [&](std::string from, std::string to) {
    auto s = port_json;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  auto bad_state = rdma_port_snapshot_from_json(with(R"("active_defer")", R"("Active")"));
  ASSERT_FALSE(bad_state);
  EXPECT_NE(bad_state.error().message.find("unknown variant `Active`"), std::string::npos);
  auto object_form = rdma_port_snapshot_from_json(with(R"("active_defer")", R"({"active":null})"));
  ASSERT_TRUE(object_form);
  EXPECT_EQ(object_form->port_state, RdmaPortState::Active);
  auto no_speed = rdma_port_snapshot_from_json(with(R"("speed_gbps":100,)", ""));
  ASSERT_TRUE(no_speed);
  EXPECT_FALSE(no_speed->speed_gbps);
  auto no_usable = rdma_port_snapshot_from_json(with(R"("usable":true,)", ""));
  ASSERT_FALSE(no_usable);
  EXPECT_EQ(no_usable.error().message, "missing field `usable`");
  EXPECT_FALSE(transfer_engine_state_from_text("Running"));
}

TEST(RdmaRecords, PortArrayForm) {
  // The twenty fields in declaration order.
  const std::string fields =
      R"("mlx5_0",1,"mlx5_0:1","eth0",null,null,null,100,null,null,"ethernet","active_defer",)"
      R"("port_configuration_training",4096,3,8,true,false,true,null)";
  struct Case {
    std::string json;
    bool accepted;
    const char* error = "";
  };
  const Case cases[] = {
      {"[" + fields + "]", true},
      {"[" + fields.substr(0, fields.rfind(',')) + "]", false,
       "invalid length 19, expected struct RdmaPortSnapshot with 20 elements"},
      {"[" + fields + ",null]", false, "invalid length 21, expected struct RdmaPortSnapshot with 20 elements"},
      {"[]", false, "invalid length 0, expected struct RdmaPortSnapshot with 20 elements"},
      {"[" + std::string(R"("mlx5_0","1")") + fields.substr(fields.find(",\"mlx5_0:1")) + "]", false,
       "invalid type for field `port`"},
      {"7", false, "expected struct RdmaPortSnapshot"},
  };
  for (const auto& c : cases) {
    auto r = rdma_port_snapshot_from_json(c.json);
    if (c.accepted) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(*r, sample_port());
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
  // Ports inside the runtime record may use either form.
  auto runtime = member_rdma_runtime_from_json(
      R"({"node_start_time":5,"probe_error":null,"ports":[[)" + fields +
      R"(]],"desired_enabled_ports":[],"effective_enabled_ports":[],)"
      R"("transfer_engine":{"state":"stopped","consecutive_start_failures":0}})");
  ASSERT_TRUE(runtime) << runtime.error().message;
  ASSERT_EQ(runtime->ports.size(), 1u);
  EXPECT_EQ(runtime->ports[0], sample_port());
  EXPECT_EQ(transfer_engine_state_from_text("running"), MemberRdmaTransferEngineState::Running);
}

TEST(MetadataRecords, AccessibleIpAndTransferReady) {
  EXPECT_EQ(accessible_ip_info_to_json({"10.0.0.1", 5}), R"({"ip":"10.0.0.1","node_start_time":5})");
  EXPECT_EQ(accessible_ip_info_from_json(R"({"node_start_time":5,"ip":"x","y":0})").value(),
            (AccessibleIpInfo{"x", 5}));
  EXPECT_EQ(transfer_ready_info_to_json({1, 2, 3}),
            R"({"node_start_time":1,"backend_epoch":2,"ready_ts_micros":3})");
  auto missing = transfer_ready_info_from_json(R"({"node_start_time":1,"ready_ts_micros":3})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `backend_epoch`");
  auto dup = transfer_ready_info_from_json(R"({"node_start_time":1,"node_start_time":1,"backend_epoch":2,"ready_ts_micros":3})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `node_start_time`");
}

TEST(MachineIdentity, MetadataValues) {
  MemberMetadata md{{"hostname", " node-a \n"}, {"product_uuid", "   "}};
  EXPECT_EQ(MemberRdmaControl::machine_hostname_from_metadata(md), "node-a");
  EXPECT_FALSE(MemberRdmaControl::machine_product_uuid_from_metadata(md));
}

}  // namespace
}  // namespace varnok_davad_contract::member_metadata
