#include "varnok_kv/config/client_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "testing/temp_dir.h"

namespace varnok_kv::config {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kOwnerYaml = R"(instance_key: owner-1
network:
  rdma_device_names: " mlx5_0,mlx5_1 "
contribute_to_cluster_pool_size:
  dram: 1GiB
  vram: {0: "0"}
pprof_duration_seconds: 30
varnokkv_spec:
  etcd_addresses: ["10.0.0.1:2379", " etcd-b:+2379 ", "10.0.0.1:2379"]
  cluster_name: c1
  share_mem_path: /dev/shm/varnok/
  large_file_paths: [/data/a, " /data/b "]
  large_limit_size: [1TiB, 4096]
  p2p_listen_port: 9000
  redis_compat: {listen_addr: " [::1]:6379"}
  sub_cluster: rack-1
test_spec_config:
  side_transfer_worker_count: 2
  tcp_thread_bulk_lane_count: 4
)";

constexpr std::string_view kExternalYaml = R"(instance_key: ext-1
varnokkv_spec:
  cluster_name: c1
  share_mem_path: /dev/shm/varnok
  sub_cluster: ~
  redis_compat:
)";

constexpr std::string_view kWorkerYaml = R"(instance_key: owner-1__side_0
varnokkv_spec:
  cluster_name: c1
  share_mem_path: /dev/shm/varnok
  p2p_listen_port: 9100
test_spec_config:
  side_transfer_role: worker
  enable_side_transfer: true
)";

ClientConfigYaml load(std::string_view yaml) {
  auto doc = ClientConfigYaml::from_str(yaml);
  EXPECT_TRUE(doc.has_value()) << doc.error().display();
  return doc.value_or(ClientConfigYaml{});
}

ClientConfig verified(std::string_view yaml) {
  auto config = load(yaml).verify();
  EXPECT_TRUE(config.has_value()) << config.error().display();
  return config.value_or(ClientConfig{});
}

// The reader's message: the first line of the parse error's detail.
std::string parse_message(std::string_view yaml) {
  auto doc = ClientConfigYaml::from_str(yaml);
  if (doc) return "<loaded>";
  const auto* config = doc.error().get_if<ConfigError>();
  const auto* parse = config ? config->get_if<ConfigError::YamlParseError>() : nullptr;
  if (!parse) return doc.error().debug();
  return parse->detail.substr(0, parse->detail.find('\n'));
}

TEST(ClientConfig, OwnerDocumentVerifies) {
  const ClientConfig config = verified(kOwnerYaml);
  ClientConfig expected;
  expected.cluster_name = "c1";
  expected.etcd_addresses_raw = {"10.0.0.1:2379", " etcd-b:+2379 ", "10.0.0.1:2379"};
  expected.instance_key = "owner-1";
  expected.contribute_to_cluster_pool_size = {1ull << 30, {{"0", 0}}};
  expected.protocol = {ProtocolType::Rdma, "mlx5_0,mlx5_1", TcpThreadReactorWaitMode::BusyPoll};
  expected.pprof_duration_seconds = 30;
  expected.redis_compat_listen_addr = SocketAddress{"::1", 6379};
  expected.varnokkv_spec = {{"http://10.0.0.1:2379", "http://etcd-b:+2379", "http://10.0.0.1:2379"},
                            "c1",
                            9000,
                            TransferEngineType::Closed,
                            true,
                            "rack-1"};
  expected.share_mem_path = "/dev/shm/varnok/c1";
  expected.large_file_paths = {{"/data/a", "/data/b"}};
  expected.ssd_storage = std::vector<std::uint64_t>{1ull << 40, 4096};
  expected.test_spec_config.side_transfer_worker_count = 2;
  expected.test_spec_config.tcp_thread_bulk_lane_count = 4;
  expected.test_spec_config.transport_mode = TestSpecTransportMode::TransferWithRpc;
  EXPECT_EQ(config, expected) << config.debug();
  EXPECT_TRUE(config.is_owner());
  EXPECT_EQ(config.redis_compat_listen_addr->to_string(), "[::1]:6379");
}

TEST(ClientConfig, ExternalAndWorkerDocumentsVerify) {
  const ClientConfig external = verified(kExternalYaml);
  EXPECT_TRUE(external.is_external_client());
  EXPECT_EQ(external.contribute_to_cluster_pool_size, ContributeToClusterPoolSize{});
  EXPECT_TRUE(external.etcd_addresses_raw.empty());
  EXPECT_TRUE(external.varnokkv_spec.etcd_addresses.empty());
  EXPECT_TRUE(external.large_file_paths.paths.empty());
  EXPECT_EQ(external.varnokkv_spec.sub_cluster, std::nullopt);
  EXPECT_EQ(external.redis_compat_listen_addr, std::nullopt);
  EXPECT_EQ(external.protocol,
            (ProtocolConfig{ProtocolType::Rdma, std::nullopt, TcpThreadReactorWaitMode::EventDriven}));
  EXPECT_EQ(external.varnokkv_spec.transfer_engine, TransferEngineType::Closed);
  EXPECT_TRUE(external.varnokkv_spec.enable_transfer_rpc_fast_path);
  EXPECT_EQ(external.share_mem_path, "/dev/shm/varnok/c1");

  const ClientConfig worker = verified(kWorkerYaml);
  EXPECT_TRUE(worker.is_side_transfer_worker());
  EXPECT_FALSE(worker.is_external_client());
  EXPECT_EQ(worker.protocol, (ProtocolConfig{ProtocolType::Tcp, std::nullopt, TcpThreadReactorWaitMode::BusyPoll}));
  EXPECT_EQ(worker.varnokkv_spec.transfer_engine, TransferEngineType::P2p);
  EXPECT_FALSE(worker.varnokkv_spec.enable_transfer_rpc_fast_path);
  EXPECT_EQ(worker.test_spec_config.transport_mode, std::nullopt);
  EXPECT_EQ(worker.varnokkv_spec.p2p_listen_port, 9100);
}

TEST(ClientConfig, DocumentsWriteBackAndReadAgain) {
  for (std::string_view yaml : {kOwnerYaml, kExternalYaml, kWorkerYaml}) {
    const ClientConfigYaml doc = load(yaml);
    const std::string written = doc.to_yaml();
    EXPECT_EQ(load(written), doc) << written;
  }
  // Sizes keep their form, the test section is always written, absent keys are left out.
  const std::string written = load(kOwnerYaml).to_yaml();
  EXPECT_THAT(written, HasSubstr("dram: \"1GiB\""));
  EXPECT_THAT(written, HasSubstr("- 4096"));
  EXPECT_THAT(written, HasSubstr("shm_ipc_owner_client_busy_poll: true"));
  EXPECT_THAT(load(kExternalYaml).to_yaml(), ::testing::Not(HasSubstr("sub_cluster")));

  // An explicit null (only documents built in memory hold one) is written as null and reads back
  // as absent.
  ClientConfigYaml doc = load(kExternalYaml);
  doc.varnokkv_spec.sub_cluster = YamlNullable<std::string>::null();
  const std::string with_null = doc.to_yaml();
  EXPECT_THAT(with_null, HasSubstr("sub_cluster: ~"));
  EXPECT_EQ(load(with_null).varnokkv_spec.sub_cluster, std::nullopt);
}

TEST(ClientConfig, NullsAndQuotedNulls) {
  const std::string base = "instance_key: k\nvarnokkv_spec:\n  cluster_name: c\n  share_mem_path: /s\n";
  for (std::string_view value : {"null", "~", "", "NULL", "!!null x"}) {
    EXPECT_EQ(load(base + "  sub_cluster: " + std::string(value) + "\n").varnokkv_spec.sub_cluster, std::nullopt)
        << value;
  }
  EXPECT_EQ(load(base + "  sub_cluster: \"null\"\n").varnokkv_spec.sub_cluster, YamlNullable<std::string>("null"));
  EXPECT_EQ(load(base + "  sub_cluster: 12\n").varnokkv_spec.sub_cluster, YamlNullable<std::string>("12"));
  EXPECT_EQ(parse_message(base + "  large_limit_size: \"null\"\n"),
            "varnokkv_spec.large_limit_size: data did not match any variant of untagged enum YamlNullable at line 5 "
            "column 21");
}

TEST(ClientConfig, ReaderMessages) {
  const std::string kv_section = "varnokkv_spec:\n  cluster_name: c\n  share_mem_path: /s\n";
  struct Case {
    std::string yaml;
    std::string message;
  };
  const std::vector<Case> cases{
      {"instance_id: k\n" + kv_section,
       "unknown field `instance_id`, expected one of `instance_key`, `network`, `contribute_to_cluster_pool_size`, "
       "`pprof_duration_seconds`, `varnokkv_spec`, `test_spec_config` at line 1 column 1"},
      {"instance_key: k\n", "missing field `varnokkv_spec` at line 1 column 1"},
      {kv_section, "missing field `instance_key` at line 1 column 1"},
      {"instance_key: k\ninstance_key: j\n" + kv_section, "duplicate field `instance_key` at line 2 column 1"},
      {"instance_key: k\nvarnokkv_spec:\n  share_mem_path: /s\n",
       "varnokkv_spec: missing field `cluster_name` at line 3 column 3"},
      {"instance_key: k\ncontribute_to_cluster_pool_size: {dram: 1GiB}\n" + kv_section,
       "contribute_to_cluster_pool_size: missing field `vram` at line 2 column 34"},
      {"instance_key: k\ncontribute_to_cluster_pool_size: {dram: 1.5, vram: {}}\n" + kv_section,
       "contribute_to_cluster_pool_size.dram: data did not match any variant of untagged enum SizeBytesYaml at line "
       "2 column 41"},
      {"instance_key: k\ncontribute_to_cluster_pool_size: {dram: -1, vram: {}}\n" + kv_section,
       "contribute_to_cluster_pool_size.dram: data did not match any variant of untagged enum SizeBytesYaml at line "
       "2 column 41"},
      {"instance_key: k\ncontribute_to_cluster_pool_size: {dram: 1, vram: {a: x, b: [1]}}\n" + kv_section,
       "contribute_to_cluster_pool_size.vram.b: data did not match any variant of untagged enum SizeBytesYaml at "
       "line 2 column 60"},
      {"instance_key: k\ncontribute_to_cluster_pool_size: [1]\n" + kv_section,
       "contribute_to_cluster_pool_size: invalid type: sequence, expected struct ContributeToClusterPoolSizeYaml at "
       "line 2 column 34"},
      {"instance_key: k\npprof_duration_seconds: -1\n" + kv_section,
       "pprof_duration_seconds: invalid value: integer `-1`, expected u64 at line 2 column 25"},
      {"instance_key: k\npprof_duration_seconds: \"5\"\n" + kv_section,
       "pprof_duration_seconds: invalid type: string \"5\", expected u64 at line 2 column 25"},
      {"instance_key: [k]\n" + kv_section, "instance_key: invalid type: sequence, expected a string at line 1 column 15"},
      {"instance_key:\n" + kv_section, "instance_key: invalid type: unit value, expected a string at line 2 column 1"},
      {"instance_key: k\n" + kv_section + "  p2p_listen_port: 70000\n",
       "varnokkv_spec.p2p_listen_port: invalid value: integer `70000`, expected u16 at line 5 column 20"},
      {"instance_key: k\n" + kv_section + "  redis_compat: {listen_addr: a, port: 1}\n",
       "varnokkv_spec.redis_compat: data did not match any variant of untagged enum YamlNullable at line 5 column 17"},
      {"instance_key: k\n" + kv_section + "  large_file_paths: [a, {b: 1}]\n",
       "varnokkv_spec.large_file_paths[1]: invalid type: map, expected a string at line 5 column 25"},
      {"instance_key: k\nnetwork: [1]\n" + kv_section,
       "network: invalid type: sequence, expected struct NetworkConfigYaml at line 2 column 10"},
      {"instance_key: k\nnetwork: {tcp_reactor_mode: spin}\n" + kv_section,
       "network.tcp_reactor_mode: unknown variant `spin`, expected `busy_poll` or `event_driven` at line 2 column 29"},
      {"instance_key: k\ntest_spec_config: {protocol_type: RDMA}\n" + kv_section,
       "test_spec_config.protocol_type: unknown variant `RDMA`, expected `tcp` or `rdma` at line 2 column 35"},
      {"instance_key: k\ntest_spec_config: {kv_ssd_storage_backend: memory}\n" + kv_section,
       "test_spec_config.kv_ssd_storage_backend: unknown variant `memory`, expected `native` or `hybrid` at line 2 "
       "column 44"},
      {"instance_key: k\ntest_spec_config: {tcp_thread_reactor_shard_count: 300}\n" + kv_section,
       "test_spec_config.tcp_thread_reactor_shard_count: invalid value: integer `300`, expected u8 at line 2 column "
       "52"},
      {"instance_key: k\ntest_spec_config: {side_transfer_worker_count: 70000}\n" + kv_section,
       "test_spec_config.side_transfer_worker_count: invalid value: integer `70000`, expected u16 at line 2 column 48"},
      {"instance_key: k\ntest_spec_config: {disable_local_ipc: yes}\n" + kv_section,
       "test_spec_config.disable_local_ipc: invalid type: string \"yes\", expected a boolean at line 2 column 39"},
      {"instance_key: k\ntest_spec_config: {x: 1}\n" + kv_section,
       "test_spec_config: unknown field `x`, expected one of "
       "`disable_observability`, `disable_master_replica_cache`, "
       "`disable_prefix_index`, `disable_local_ipc`, "
       "`disable_crossowner_ipc`, `enable_shm_ipc_logs`, "
       "`shm_ipc_external_busy_poll`, "
       "`shm_ipc_owner_client_busy_poll`, "
       "`prefer_local_placement`, "
       "`short_circuit_put_payload_path`, "
       "`skip_put_end_commit`, `protocol_type`, "
       "`transport_mode`, `tcp_thread_reactor_shard_count`, "
       "`tcp_thread_bulk_lane_count`, "
       "`tcp_thread_control_lane_count`, "
       "`user_rpc_sync_handler_thread_count`, "
       "`rdma_device_names`, "
       "`require_transfer_rpc_fast_path_ready_timeout_seconds`, "
       "`enable_side_transfer`, `side_transfer_worker_count`, "
       "`side_transfer_worker_p2p_port_base`, "
       "`side_transfer_role`, `kv_ssd_uring_mode`, "
       "`kv_ssd_storage_backend` at line 2 column 20"},
      {"", "invalid type: unit value, expected struct ClientConfigYaml"},
      {"instance_key: k\n---\ninstance_key: j\n", "expected a single YAML document, found more at line 2 column 1"},
      {"[1], 2\n", "expected a single YAML document, found more at line 1 column 4"},
      {", x\n", "expected a single YAML document, found more at line 1 column 1"},
      {"instance_key: [k\n", "end of sequence flow not found at line 2 column 1"},
      // Raw control characters are refused where they stand; escaped ones are text like any other.
      {std::string("instance_key: a\0b\n", 18) + kv_section, "control characters are not allowed at line 1 column 16"},
      {"instance_key: k\n" + kv_section + "  sub_cluster: [\xc3\xa9\x0c]\n",
       "control characters are not allowed at line 5 column 18"},
      {"instance_key: k\nnetwork: \xc2\x80\n" + kv_section, "control characters are not allowed at line 2 column 10"},
      {"instance_key: \"\\0\\x0c\"\n" + kv_section + "  sub_cluster: \"\t\xc2\x85\"\r\n", "<loaded>"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_message(c.yaml), c.message) << c.yaml;
}

TEST(ClientConfig, ParseErrorShowsOnlyTheFailingLine) {
  const std::string yaml =
      "instance_key: k\nsecret_token: hunter2\nvarnokkv_spec:\n  cluster_name: c\n"
      "  share_mem_path: /s\n  p2p_listen_port: [" +
      std::string(300, 'x') + "]\n";
  auto doc = ClientConfigYaml::from_str(yaml);
  ASSERT_FALSE(doc.has_value());
  const auto& detail = doc.error().get_if<ConfigError>()->get_if<ConfigError::YamlParseError>()->detail;
  EXPECT_THAT(detail, ::testing::StartsWith("unknown field `secret_token`"));
  EXPECT_THAT(detail, HasSubstr("\n--- YAML BEGIN ---\n2: secret_token: hunter2\n--- YAML END ---"));
  EXPECT_THAT(detail, ::testing::Not(HasSubstr("cluster_name")));
  EXPECT_EQ(doc.error().code(), 315);

  auto long_line = ClientConfigYaml::from_str(
      "instance_key: k\nvarnokkv_spec: {cluster_name: c, share_mem_path: /s, "
      "p2p_listen_port: [" +
      std::string(300, 'x') + "]}\n");
  ASSERT_FALSE(long_line.has_value());
  EXPECT_LT(long_line.error().display().size(), 600u);
}

TEST(ClientConfig, FromFile) {
  varnok_testing::TempDir dir;
  const std::string path = (dir.path() / "config.yaml").string();
  std::ofstream(path) << kOwnerYaml;
  auto doc = ClientConfigYaml::from_file(path);
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  EXPECT_EQ(*doc, load(kOwnerYaml));

  auto missing = ClientConfigYaml::from_file((dir.path() / "none.yaml").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            KvError(ConfigError::FileReadError{(dir.path() / "none.yaml").string() + ": No such file or directory"}));
  std::ofstream(path) << "\xff\xfe";
  auto binary = ClientConfigYaml::from_file(path);
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error().code(), 314);
}

// Verification of an owner document changed one way each.
TEST(ClientConfig, VerificationChecks) {
  const ClientConfigYaml base = load(R"(instance_key: o
contribute_to_cluster_pool_size: {dram: 1GiB, vram: {}}
varnokkv_spec:
  etcd_addresses: ["127.0.0.1:2379"]
  cluster_name: c
  share_mem_path: /tmp/shm
  large_file_paths: [/tmp/lf]
  sub_cluster: s
)");
  const auto invalid = [](std::string m) { return KvError(ConfigError::InvalidClientConfig{std::move(m)}); };
  const auto dram = [](std::string size) {
    return [size](ClientConfigYaml& d) { d.contribute_to_cluster_pool_size->dram = SizeBytesYaml::text(size); };
  };
  const auto zero_mode = [](ClientConfigYaml& d) {
    d.contribute_to_cluster_pool_size.reset();
    d.varnokkv_spec.etcd_addresses.reset();
    d.varnokkv_spec.large_file_paths.reset();
    d.varnokkv_spec.sub_cluster.reset();
  };
  struct Case {
    std::string what;
    std::function<void(ClientConfigYaml&)> change;
    KvError error;
  };
  const std::vector<Case> cases{
      {"blank instance key", [](auto& d) { d.instance_key = " \t"; }, ConfigError::InvalidInstanceKey{" \t"}},
      {"zero pprof", [](auto& d) { d.pprof_duration_seconds = 0; }, ConfigError::InvalidPprofDurationSeconds{0}},
      {"test section first", [](auto& d) { d.test_spec_config.user_rpc_sync_handler_thread_count = 0; },
       ConfigError::InvalidTestConfig{"test_spec_config.user_rpc_sync_handler_thread_count must be > 0"}},
      {"bad dram", dram("5 G"),
       invalid("contribute_to_cluster_pool_size.dram size unit must be one of B, KB, MB, GB, TB, KiB, MiB, GiB, TiB; "
               "got: 5 G")},
      {"bad vram", [](auto& d) { d.contribute_to_cluster_pool_size->vram["gpu0"] = SizeBytesYaml::text("x"); },
       invalid("contribute_to_cluster_pool_size.vram.gpu0 size must start with a number, got: x")},
      {"partially zero",
       [](auto& d) {
         d.contribute_to_cluster_pool_size->dram = SizeBytesYaml::bytes(0);
         d.contribute_to_cluster_pool_size->vram["0"] = SizeBytesYaml::text("8GiB");
       },
       invalid("contribute_to_cluster_pool_size is partially zero: dram=0 but vram has non-zero values")},
      {"worker with memory", [](auto& d) { d.test_spec_config.side_transfer_role = SideTransferRole::Worker; },
       invalid("test_spec_config.side_transfer_role=worker requires zero-contribution mode")},
      {"external with workers",
       [&](auto& d) {
         zero_mode(d);
         d.test_spec_config.side_transfer_worker_count = 1;
       },
       invalid("test_spec_config.side_transfer_worker_count is only valid on owner configs")},
      {"dram below 16 MiB keeps owner keys", dram("10MiB"),
       invalid("varnokkv_spec.sub_cluster is forbidden in zero-contribution mode (it is inherited from owner "
               "shared.json)")},
      {"vram that rounds to zero",
       [](auto& d) {
         d.contribute_to_cluster_pool_size->dram = SizeBytesYaml::bytes(0);
         d.contribute_to_cluster_pool_size->vram["0"] = SizeBytesYaml::text("1MiB");
       },
       invalid("varnokkv_spec.sub_cluster is forbidden in zero-contribution mode (it is inherited from owner "
               "shared.json)")},
      {"redis reported first",
       [&](auto& d) {
         zero_mode(d);
         d.varnokkv_spec.sub_cluster = YamlNullable<std::string>::null();
         d.varnokkv_spec.redis_compat = YamlNullable<RedisCompatConfigYaml>(RedisCompatConfigYaml{"1.2.3.4:1"});
       },
       invalid("varnokkv_spec.redis_compat is forbidden in zero-contribution mode")},
      {"external etcd",
       [&](auto& d) {
         zero_mode(d);
         d.varnokkv_spec.etcd_addresses = YamlNullable<std::vector<std::string>>::null();
       },
       invalid("varnokkv_spec.etcd_addresses is forbidden in zero-contribution mode (it is bootstrapped from owner "
               "shared.json)")},
      {"external large files",
       [&](auto& d) {
         zero_mode(d);
         d.varnokkv_spec.large_file_paths = std::vector<std::string>{};
       },
       invalid("varnokkv_spec.large_file_paths is forbidden in zero-contribution mode (it is inherited from owner "
               "shared.json)")},
      {"external limits",
       [&](auto& d) {
         zero_mode(d);
         d.varnokkv_spec.large_limit_size = YamlNullable<std::vector<SizeBytesYaml>>::null();
       },
       invalid("varnokkv_spec.large_limit_size is forbidden in zero-contribution mode")},
      {"master-only network",
       [](auto& d) {
         d.network = NetworkConfigYaml{std::vector<std::string>{}, std::nullopt, std::nullopt, std::nullopt};
       },
       invalid("network.subnet_whitelist and network.primary_ip_to_extended_ips are only valid in master config")},
      {"blank rdma devices",
       [](auto& d) {
         d.network = NetworkConfigYaml{std::nullopt, std::nullopt, " ", std::nullopt};
       },
       invalid("network.rdma_device_names must be a non-empty string")},
      {"no etcd", [](auto& d) { d.varnokkv_spec.etcd_addresses.reset(); }, ConfigError::EmptyEtcdAddresses{}},
      {"null etcd", [](auto& d) { d.varnokkv_spec.etcd_addresses = YamlNullable<std::vector<std::string>>::null(); },
       ConfigError::EmptyEtcdAddresses{}},
      {"empty etcd",
       [](auto& d) {
         d.varnokkv_spec.etcd_addresses = YamlNullable<std::vector<std::string>>(std::vector<std::string>{});
       },
       ConfigError::EmptyEtcdAddresses{}},
      {"etcd with scheme",
       [](auto& d) {
         d.varnokkv_spec.etcd_addresses = YamlNullable<std::vector<std::string>>({"a:1", "http://b:2"});
       },
       invalid("varnokkv_spec.etcd_addresses[] must be raw host:port (no scheme), got: http://b:2")},
      {"blank cluster", [](auto& d) { d.varnokkv_spec.cluster_name = "  "; }, ConfigError::InvalidClusterName{"  "}},
      {"cluster with slash", [](auto& d) { d.varnokkv_spec.cluster_name = "../x"; },
       ConfigError::InvalidClusterName{"../x"}},
      {"cluster dot dot", [](auto& d) { d.varnokkv_spec.cluster_name = ".."; }, ConfigError::InvalidClusterName{".."}},
      {"blank sub cluster", [](auto& d) { d.varnokkv_spec.sub_cluster = YamlNullable<std::string>(" "); },
       invalid("varnokkv_spec.sub_cluster must be a non-empty string when provided")},
      {"sub cluster with blank", [](auto& d) { d.varnokkv_spec.sub_cluster = YamlNullable<std::string>(" s"); },
       invalid("varnokkv_spec.sub_cluster must not have leading/trailing whitespace")},
      {"owner without sub cluster", [](auto& d) { d.varnokkv_spec.sub_cluster.reset(); },
       invalid("varnokkv_spec.sub_cluster is required for owner mode")},
      {"owner with null sub cluster", [](auto& d) { d.varnokkv_spec.sub_cluster = YamlNullable<std::string>::null(); },
       invalid("varnokkv_spec.sub_cluster is required for owner mode")},
      {"zero port", [](auto& d) { d.varnokkv_spec.p2p_listen_port = 0; }, ConfigError::InvalidPort{0}},
      {"zero worker port base", [](auto& d) { d.test_spec_config.side_transfer_worker_p2p_port_base = 0; },
       ConfigError::InvalidPort{0}},
      {"blank shared path", [](auto& d) { d.varnokkv_spec.share_mem_path = " "; },
       ConfigError::InvalidInstanceKey{"share_mem_path cannot be empty"}},
      {"owner without large files", [](auto& d) { d.varnokkv_spec.large_file_paths.reset(); },
       invalid("varnokkv_spec.large_file_paths is required for owner mode")},
      {"blank root",
       [](auto& d) {
         d.varnokkv_spec.large_file_paths = std::vector<std::string>{"/a", " "};
       },
       invalid("large_file_paths[1] cannot be empty")},
      {"host name for redis",
       [](auto& d) {
         d.varnokkv_spec.redis_compat = YamlNullable<RedisCompatConfigYaml>(RedisCompatConfigYaml{"localhost:6379"});
       },
       ConfigError::InvalidRedisCompatListenAddr{"localhost:6379"}},
      {"unbracketed v6 for redis",
       [](auto& d) {
         d.varnokkv_spec.redis_compat = YamlNullable<RedisCompatConfigYaml>(RedisCompatConfigYaml{"::1:6379"});
       },
       ConfigError::InvalidRedisCompatListenAddr{"::1:6379"}},
      {"limits per root",
       [](auto& d) {
         d.varnokkv_spec.large_file_paths = std::vector<std::string>{"/a", "/b", "/c"};
         d.varnokkv_spec.large_limit_size =
             YamlNullable<std::vector<SizeBytesYaml>>({SizeBytesYaml::bytes(512), SizeBytesYaml::bytes(512)});
       },
       invalid("varnokkv_spec.large_limit_size length must match varnokkv_spec.large_file_paths length: "
               "large_limit_size=2 large_file_paths=3")},
      {"limit too small",
       [](auto& d) {
         d.varnokkv_spec.large_limit_size = YamlNullable<std::vector<SizeBytesYaml>>({SizeBytesYaml::bytes(511)});
       },
       invalid("varnokkv_spec.large_limit_size[0] must be >= 512")},
      {"bad limit",
       [](auto& d) {
         d.varnokkv_spec.large_limit_size = YamlNullable<std::vector<SizeBytesYaml>>({SizeBytesYaml::text("1 K")});
       },
       invalid("varnokkv_spec.large_limit_size[0] size unit must be one of B, KB, MB, GB, TB, KiB, MiB, GiB, TiB; got: "
               "1 K")},
  };
  ASSERT_TRUE(ClientConfigYaml(base).verify().has_value());
  for (const auto& c : cases) {
    ClientConfigYaml doc = base;
    c.change(doc);
    auto got = std::move(doc).verify();
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what << ": " << got.error().display();
  }

  // Contributions round down to 16 MiB; a limit of exactly 512 passes; no limits: no SSD list.
  struct Role {
    std::function<void(ClientConfigYaml&)> change;
    std::uint64_t dram;
  };
  const std::vector<Role> roles{
      {dram("16MiB"), 16ull << 20},
      {dram("16MB"), 16ull << 20},
      {[](auto& d) { d.contribute_to_cluster_pool_size->dram = SizeBytesYaml::bytes((1ull << 30) + 1); }, 1ull << 30},
      {[](auto& d) { d.contribute_to_cluster_pool_size->vram["0"] = SizeBytesYaml::bytes(0); }, 1ull << 30},
  };
  for (const auto& role : roles) {
    ClientConfigYaml doc = base;
    role.change(doc);
    auto got = std::move(doc).verify();
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->contribute_to_cluster_pool_size.dram, role.dram);
    EXPECT_TRUE(got->is_owner());
    EXPECT_EQ(got->ssd_storage, std::nullopt);
  }
  ClientConfigYaml with_limit = base;
  with_limit.varnokkv_spec.large_limit_size = YamlNullable<std::vector<SizeBytesYaml>>({SizeBytesYaml::text("512")});
  EXPECT_EQ(std::move(with_limit).verify()->ssd_storage, std::vector<std::uint64_t>{512});
}

TEST(ClientConfig, RoleSettings) {
  // An external client keeps a reactor mode its network section gives.
  ClientConfigYaml external = load(kExternalYaml);
  external.network = NetworkConfigYaml{std::nullopt, std::nullopt, std::nullopt, TcpThreadReactorWaitMode::BusyPoll};
  EXPECT_EQ(std::move(external).verify()->protocol.tcp_thread_reactor, TcpThreadReactorWaitMode::BusyPoll);

  // transfer_only turns the fast path off; tcp selects TCP and test devices replace the section's.
  ClientConfigYaml owner = load(kOwnerYaml);
  owner.test_spec_config.protocol_type = ProtocolType::Tcp;
  owner.test_spec_config.transport_mode = TestSpecTransportMode::TransferOnly;
  const ClientConfig tcp = std::move(owner).verify().value();
  EXPECT_FALSE(tcp.varnokkv_spec.enable_transfer_rpc_fast_path);
  EXPECT_EQ(tcp.protocol, (ProtocolConfig{ProtocolType::Tcp, "mlx5_0,mlx5_1", TcpThreadReactorWaitMode::BusyPoll}));

  ClientConfigYaml rdma = load(kOwnerYaml);
  rdma.test_spec_config.rdma_device_names = std::vector<std::string>{"mlx5_3 ", "mlx5_2", "mlx5_3"};
  EXPECT_EQ(std::move(rdma).verify()->protocol.rdma_device_names, "mlx5_2,mlx5_3");
}

TEST(ClientConfig, SmallDramWarnsThatTheProcessBecomesAnExternalClient) {
  ClientConfigYaml doc = load(kExternalYaml);
  doc.contribute_to_cluster_pool_size = ContributeToClusterPoolSizeYaml{SizeBytesYaml::text("10MiB"), {}};
  ::testing::internal::CaptureStderr();
  auto config = std::move(doc).verify();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(config->is_external_client());
  EXPECT_THAT(err, HasSubstr("10485760 bytes, below the 16 MiB granule"));
  EXPECT_THAT(err, HasSubstr("external client"));
}

}  // namespace
}  // namespace varnok_kv::config
