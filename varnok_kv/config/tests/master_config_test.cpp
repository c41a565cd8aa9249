#include "varnok_kv/config/master_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace varnok_kv::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kMasterYaml = R"(instance_key: master-1
cluster_name: c1
port: 9500
etcd_endpoints: ["10.0.0.1:2379", " etcd-b:2379"]
monitoring:
  prometheus_base_url: " http://prom:9090 "
  prom_remote_write_url: [" http://user:secret@prom:9090/api/v1/write "]
  otlp_log_api:
    otlp_endpoint: " https://u:pw@greptime:4000/v1/otlp "
    db_name: " "
    max_batch_lines: 500
network:
  subnet_whitelist: [" 10.0.0.0/8 ", "fd00::/8"]
  primary_ip_to_extended_ips:
    "10.0.0.1": ["10.1.0.1", "10.1.0.1", "fd00::0001"]
    "fd00:0::2": ["10.1.0.2"]
  tcp_reactor_mode: event_driven
pprof_duration_seconds: 60
log_dir: /var/log/varnok
master_ui:
  http_listen_addr: "0.0.0.0:8080"
test_spec_config:
  protocol_type: tcp
)";

MasterConfigYaml load(std::string_view yaml) {
  auto doc = MasterConfigYaml::from_str(yaml);
  EXPECT_TRUE(doc.has_value()) << doc.error().display();
  return doc.value_or(MasterConfigYaml{});
}

std::string parse_message(std::string_view yaml) {
  auto doc = MasterConfigYaml::from_str(yaml);
  if (doc) return "<loaded>";
  const auto& detail = doc.error().get_if<ConfigError>()->get_if<ConfigError::YamlParseError>()->detail;
  return detail.substr(0, detail.find('\n'));
}

TEST(MasterConfig, DocumentVerifiesAndWritesBack) {
  const MasterConfigYaml doc = load(kMasterYaml);
  EXPECT_EQ(load(doc.to_yaml()), doc) << doc.to_yaml();

  auto config = MasterConfigYaml(doc).verify();
  ASSERT_TRUE(config.has_value()) << config.error().display();
  MasterConfig expected;
  expected.instance_key = "master-1";
  expected.cluster_name = "c1";
  expected.port = 9500;
  expected.etcd_endpoints = {"http://10.0.0.1:2379", "http://etcd-b:2379"};
  expected.protocol = {ProtocolType::Tcp, std::nullopt, TcpThreadReactorWaitMode::EventDriven};
  expected.transfer_engine = TransferEngineType::Closed;
  expected.enable_transfer_rpc_fast_path = true;
  expected.monitoring = MonitoringConfig{
      "http://prom:9090", std::vector<std::string>{"http://user:secret@prom:9090/api/v1/write"},
      GreptimeOtlpLogConfig{"https://u:pw@greptime:4000/v1/otlp", "public", "varnok_logs", 2000, 500, 20000}};
  expected.network = NetworkConfig{{"10.0.0.0/8", "fd00::/8"},
                                   std::map<std::string, std::vector<std::string>>{
                                       {"10.0.0.1", {"10.1.0.1", "fd00::1"}}, {"fd00::2", {"10.1.0.2"}}}};
  expected.pprof_duration_seconds = 60;
  expected.log_dir = "/var/log/varnok";
  expected.master_ui = MasterUiConfig{"0.0.0.0:8080"};
  expected.test_spec_config.protocol_type = ProtocolType::Tcp;
  expected.test_spec_config.transport_mode = TestSpecTransportMode::TransferWithRpc;
  EXPECT_EQ(*config, expected) << config->debug();

  // Printed, the credentials of both URLs are masked.
  const std::string debug = config->debug();
  EXPECT_THAT(debug, ::testing::StartsWith("MasterConfig { instance_key: \"master-1\""));
  EXPECT_THAT(debug, HasSubstr("\"http://***@prom:9090/api/v1/write\""));
  EXPECT_THAT(debug, HasSubstr("\"https://***@greptime:4000/v1/otlp\""));
  EXPECT_THAT(debug, Not(HasSubstr("secret")));
  EXPECT_THAT(debug, Not(HasSubstr("pw@")));
}

TEST(MasterConfig, MinimalDocumentDefaults) {
  auto config = load(
                    "instance_key: m\ncluster_name: c\netcd_endpoints: [e:1]\nlog_dir: /l\n"
                    "monitoring: {prometheus_base_url: http://p}\n")
                    .verify();
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->protocol, (ProtocolConfig{ProtocolType::Rdma, std::nullopt, TcpThreadReactorWaitMode::BusyPoll}));
  EXPECT_TRUE(config->enable_transfer_rpc_fast_path);
  EXPECT_EQ(config->network, std::nullopt);
  EXPECT_EQ(config->monitoring->otlp_log_api, std::nullopt);
  EXPECT_EQ(config->port, std::nullopt);
}

TEST(MasterConfig, ReaderMessages) {
  const std::string base = "instance_key: m\ncluster_name: c\netcd_endpoints: [e:1]\nlog_dir: /l\n";
  EXPECT_EQ(parse_message(base), "<loaded>");  // monitoring is checked by verification
  EXPECT_EQ(parse_message(base + "monitoring: {prom_remote_write_url: [x]}\n"),
            "monitoring: missing field `prometheus_base_url` at line 5 column 13");
  EXPECT_EQ(parse_message(base + "monitoring:\n  prometheus_base_url: p\n  otlp_log_api: {otlp_endpoint: e, db: x}\n"),
            "monitoring.otlp_log_api: unknown field `db`, expected one of `otlp_endpoint`, `db_name`, `table_name`, "
            "`flush_interval_ms`, `max_batch_lines`, `max_queue_lines` at line 7 column 36");
  EXPECT_EQ(parse_message(base + "master_ui: {}\n"), "master_ui: missing field `http_listen_addr` at line 5 column 12");
  EXPECT_EQ(parse_message(base + "porta: 1\n"),
            "unknown field `porta`, expected one of `instance_key`, `cluster_name`, `port`, `etcd_endpoints`, "
            "`monitoring`, `network`, `pprof_duration_seconds`, `log_dir`, `master_ui`, `test_spec_config` at line 5 "
            "column 1");
  // A URL in a reader message, and the excerpt of the failing line, never show credentials.
  auto doc = MasterConfigYaml::from_str(base +
                                        "monitoring:\n  prometheus_base_url: p\n"
                                        "  prom_remote_write_url: http://u:hunter2@h/w\n");
  ASSERT_FALSE(doc.has_value());
  EXPECT_THAT(doc.error().display(), HasSubstr("invalid type: string \\\"http://***@h/w\\\", expected a sequence"));
  EXPECT_THAT(doc.error().display(), Not(HasSubstr("hunter2")));
}

TEST(MasterConfig, VerificationChecks) {
  const MasterConfigYaml base = load(kMasterYaml);
  const auto invalid = [](std::string m) { return KvError(ConfigError::InvalidClientConfig{std::move(m)}); };
  const auto primary = [](std::string ip, std::string detail) {
    return KvError(ConfigError::InvalidPrimaryIpToExtendedIpsPrimaryIp{std::move(ip), std::move(detail)});
  };
  const auto extended = [](std::string ip, std::string detail) {
    return KvError(ConfigError::InvalidPrimaryIpToExtendedIpsExtendedIp{"10.0.0.1", std::move(ip), std::move(detail)});
  };
  const auto map = [](std::map<std::string, std::vector<std::string>> m) {
    return [m](MasterConfigYaml& d) { d.network->primary_ip_to_extended_ips = m; };
  };
  struct Case {
    std::string what;
    std::function<void(MasterConfigYaml&)> change;
    KvError error;
  };
  const std::vector<Case> cases{
      {"blank instance", [](auto& d) { d.instance_key = ""; }, ConfigError::InvalidInstanceKey{""}},
      {"blank cluster", [](auto& d) { d.cluster_name = " "; }, ConfigError::InvalidClusterName{" "}},
      {"cluster with slash", [](auto& d) { d.cluster_name = "a/b"; }, ConfigError::InvalidClusterName{"a/b"}},
      {"zero port", [](auto& d) { d.port = 0; }, ConfigError::InvalidPort{0}},
      {"no endpoints", [](auto& d) { d.etcd_endpoints.clear(); }, ConfigError::EmptyEtcdEndpoints{}},
      {"endpoint with scheme",
       [](auto& d) {
         d.etcd_endpoints = {"a:1", "http://x:1"};
       },
       invalid("master.etcd_endpoints[] must be raw host:port (no scheme), got: http://x:1")},
      {"no monitoring", [](auto& d) { d.monitoring.reset(); }, ConfigError::MissingMonitoringConfig{}},
      {"base url without scheme", [](auto& d) { d.monitoring->prometheus_base_url = " prom:9090"; },
       ConfigError::InvalidPrometheusBaseUrl{" prom:9090"}},
      {"no remote write url", [](auto& d) { d.monitoring->prom_remote_write_url = std::vector<std::string>{}; },
       ConfigError::InvalidPromRemoteWriteUrl{"empty list"}},
      {"blank remote write url",
       [](auto& d) {
         d.monitoring->prom_remote_write_url = std::vector<std::string>{"http://a", " "};
       },
       ConfigError::InvalidPromRemoteWriteUrl{""}},
      {"remote write url without scheme, masked",
       [](auto& d) { d.monitoring->prom_remote_write_url = std::vector<std::string>{" u:pw@h:9090/w "}; },
       ConfigError::InvalidPromRemoteWriteUrl{"***@h:9090/w"}},
      {"otlp endpoint without scheme, masked",
       [](auto& d) { d.monitoring->otlp_log_api->otlp_endpoint = "u:pw@g:4000"; },
       ConfigError::InvalidGreptimeOtlpLogConfig{"invalid otlp_endpoint (expected http(s)://..): ***@g:4000"}},
      {"map without whitelist", [](auto& d) { d.network->subnet_whitelist.reset(); },
       invalid("network.primary_ip_to_extended_ips requires network.subnet_whitelist")},
      {"blank cidr", [](auto& d) { d.network->subnet_whitelist = std::vector<std::string>{"  "}; },
       ConfigError::InvalidSubnetWhitelistCidr{"  ", "empty cidr"}},
      {"cidr without prefix", [](auto& d) { d.network->subnet_whitelist = std::vector<std::string>{" 10.0.0.0 "}; },
       ConfigError::InvalidSubnetWhitelistCidr{"10.0.0.0", "missing '/'"}},
      {"cidr prefix", [](auto& d) { d.network->subnet_whitelist = std::vector<std::string>{"10.0.0.0/33"}; },
       ConfigError::InvalidSubnetWhitelistCidr{"10.0.0.0/33", "ipv4 prefix out of range: 33"}},
      {"blank primary", map({{" ", {"1.1.1.1"}}}), primary(" ", "empty primary ip")},
      {"primary with blank", map({{" 10.0.0.1", {"1.1.1.1"}}}),
       primary(" 10.0.0.1", "primary ip has leading/trailing whitespace")},
      {"primary not an ip", map({{"host", {"1.1.1.1"}}}), primary("host", "invalid IP address syntax")},
      {"primary twice", map({{"fd00::1", {"1.1.1.1"}}, {"fd00:0::1", {"1.1.1.2"}}}),
       primary("fd00::1", "duplicate primary ip after normalization")},
      {"blank extended", map({{"10.0.0.1", {""}}}), extended("", "empty extended ip")},
      {"extended with blank", map({{"10.0.0.1", {"1.1.1.1 "}}}),
       extended("1.1.1.1 ", "extended ip has leading/trailing whitespace")},
      {"extended not an ip", map({{"10.0.0.1", {"1.1.1.1", "x"}}}), extended("x", "invalid IP address syntax")},
      {"no extended", map({{"10.0.0.1", {}}}), extended("", "empty extended ip list")},
      {"blank log dir", [](auto& d) { d.log_dir = " "; }, ConfigError::InvalidLogDir{" "}},
      {"zero pprof", [](auto& d) { d.pprof_duration_seconds = 0; }, ConfigError::InvalidPprofDurationSeconds{0}},
      {"blank ui address", [](auto& d) { d.master_ui->http_listen_addr = ""; },
       invalid("master_ui.http_listen_addr must be a non-empty string")},
      {"ui address with blank", [](auto& d) { d.master_ui->http_listen_addr = "0.0.0.0:80 "; },
       invalid("master_ui.http_listen_addr must not have leading/trailing whitespace")},
      {"test section", [](auto& d) { d.test_spec_config.user_rpc_sync_handler_thread_count = 0; },
       ConfigError::InvalidTestConfig{"test_spec_config.user_rpc_sync_handler_thread_count must be > 0"}},
      {"blank devices", [](auto& d) { d.network->rdma_device_names = " "; },
       invalid("network.rdma_device_names must be a non-empty string")},
  };
  for (const auto& c : cases) {
    MasterConfigYaml doc = base;
    c.change(doc);
    auto got = std::move(doc).verify();
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what << ": " << got.error().display();
  }
  MasterConfigYaml odd_ui = base;
  odd_ui.master_ui->http_listen_addr = "not-an-address";
  EXPECT_TRUE(std::move(odd_ui).verify().has_value());  // parsed when the web UI starts
}

TEST(OtlpLogConfig, VerifyAndJson) {
  using N = std::optional<std::uint64_t>;
  const auto verify = [](std::string endpoint, std::optional<std::string> db = {},
                         std::optional<std::string> table = {}, N flush = {}, N batch = {}, N queue = {}) {
    return verify_otlp_log_api(
        GreptimeOtlpLogConfigYaml{std::move(endpoint), std::move(db), std::move(table), flush, batch, queue});
  };
  EXPECT_EQ(verify(" grpc://g:4000 ").value(),
            (GreptimeOtlpLogConfig{"grpc://g:4000", "public", "varnok_logs", 2000, 2000, 20000}));
  EXPECT_EQ(verify("http://g", " db ", " t ").value(),
            (GreptimeOtlpLogConfig{"http://g", "db", "t", 2000, 2000, 20000}));
  const auto fails = [](std::expected<GreptimeOtlpLogConfig, KvError> got, std::string m) {
    EXPECT_EQ(got.error(), KvError(ConfigError::InvalidGreptimeOtlpLogConfig{std::move(m)}));
  };
  fails(verify(" g:4000 "), "invalid otlp_endpoint (expected http(s)://..):  g:4000 ");
  fails(verify("  "), "invalid otlp_endpoint (expected http(s)://..):   ");
  fails(verify("http://g", {}, {}, 0, 0, 0), "flush_interval_ms must be > 0 when provided");
  fails(verify("http://g", {}, {}, 1, 0, 0), "max_batch_lines must be > 0 when provided");
  fails(verify("http://g", {}, {}, 1, 1, 0), "max_queue_lines must be > 0 when provided");

  const GreptimeOtlpLogConfig config{"http://g", "public", std::nullopt, 1, 2, 3};
  const std::string json = config.to_json();
  EXPECT_EQ(
      json,
      R"({"otlp_endpoint":"http://g","db_name":"public","table_name":null,"flush_interval_ms":1,"max_batch_lines":2,"max_queue_lines":3})");
  EXPECT_EQ(GreptimeOtlpLogConfig::from_json(json), config);
  EXPECT_FALSE(GreptimeOtlpLogConfig::from_json(
      R"({"otlp_endpoint":"h","db_name":"d","flush_interval_ms":1,"max_batch_lines":2,"max_queue_lines":3,"x":1})"));
  EXPECT_FALSE(GreptimeOtlpLogConfig::from_json(
      R"({"otlp_endpoint":"h","db_name":"d","flush_interval_ms":1,"max_batch_lines":2})"));
  EXPECT_FALSE(GreptimeOtlpLogConfig::from_json(
      R"({"otlp_endpoint":"h","otlp_endpoint":"i","db_name":"d","flush_interval_ms":1,"max_batch_lines":2,"max_queue_lines":3})"));
  EXPECT_EQ(GreptimeOtlpLogConfig{"https://a:b@h"}.debug().find("a:b"), std::string::npos);
}

}  // namespace
}  // namespace varnok_kv::config
