// The KV master configuration document and its verified form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnok_davad_contract/codec.h"
#include "varnok_kv/config/network.h"
#include "varnok_kv/config/otlp_log.h"
#include "varnok_kv/config/test_spec.h"
#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::config {

struct MonitoringConfigYaml {
  std::string prometheus_base_url;                                // queried by the status web UI
  std::optional<std::vector<std::string>> prom_remote_write_url;  // where the KV processes push metrics
  std::optional<GreptimeOtlpLogConfigYaml> otlp_log_api;
  bool operator==(const MonitoringConfigYaml&) const = default;
};
VARNOK_RECORD(MonitoringConfigYaml, (prometheus_base_url, prom_remote_write_url, otlp_log_api))

struct MasterUiConfigYaml {
  std::string http_listen_addr;
  bool operator==(const MasterUiConfigYaml&) const = default;
};
VARNOK_RECORD(MasterUiConfigYaml, (http_listen_addr))

struct MonitoringConfig {
  std::string prometheus_base_url;                                // trimmed
  std::optional<std::vector<std::string>> prom_remote_write_url;  // trimmed, order and repeats kept
  std::optional<GreptimeOtlpLogConfig> otlp_log_api;
  bool operator==(const MonitoringConfig&) const = default;
};
VARNOK_RECORD(MonitoringConfig, (prometheus_base_url, prom_remote_write_url, otlp_log_api))

struct MasterUiConfig {
  std::string http_listen_addr;  // as written; parsed when the status web UI starts
  bool operator==(const MasterUiConfig&) const = default;
};
VARNOK_RECORD(MasterUiConfig, (http_listen_addr))

struct MasterConfig {
  std::string instance_key;
  std::string cluster_name;
  std::optional<std::uint16_t> port;        // never 0
  std::vector<std::string> etcd_endpoints;  // "http://host:port" in the written order
  ProtocolConfig protocol;
  TransferEngineType transfer_engine = TransferEngineType::Closed;
  bool enable_transfer_rpc_fast_path = true;
  std::optional<MonitoringConfig> monitoring;  // always present after verification
  std::optional<NetworkConfig> network;        // normalised subnets and IPs; absent without a whitelist
  std::optional<std::uint64_t> pprof_duration_seconds;
  std::string log_dir;  // as written
  std::optional<MasterUiConfig> master_ui;
  TestSpecConfig test_spec_config;

  // The debug form, with the user information of the monitoring URLs masked.
  std::string debug() const;
  bool operator==(const MasterConfig&) const = default;
};
VARNOK_RECORD(MasterConfig, (instance_key, cluster_name, port, etcd_endpoints, protocol, transfer_engine,
                             enable_transfer_rpc_fast_path, monitoring, network, pprof_duration_seconds, log_dir,
                             master_ui, test_spec_config))

struct MasterConfigYaml {
  std::string instance_key;
  std::string cluster_name;                        // names the log and profile directories under log_dir
  std::optional<std::uint16_t> port;               // the peer RPC listen port
  std::vector<std::string> etcd_endpoints;         // host:port, no scheme
  std::optional<MonitoringConfigYaml> monitoring;  // required by verification
  std::optional<NetworkConfigYaml> network;
  std::optional<std::uint64_t> pprof_duration_seconds;
  std::string log_dir;
  std::optional<MasterUiConfigYaml> master_ui;
  TestSpecConfig test_spec_config;

  // Reads the file (FileReadError) and parses it (YamlParseError); no verification.
  static std::expected<MasterConfigYaml, KvError> from_file(const std::string& path);
  // Parses one YAML document strictly (unknown, repeated and missing keys fail); no verification.
  static std::expected<MasterConfigYaml, KvError> from_str(std::string_view yaml);
  // The document as YAML, keys in declaration order, absent optional keys left out.
  std::string to_yaml() const;
  // The verified configuration, or the first failing check.
  std::expected<MasterConfig, KvError> verify() &&;

  bool operator==(const MasterConfigYaml&) const = default;
};
VARNOK_RECORD(MasterConfigYaml, (instance_key, cluster_name, port, etcd_endpoints, monitoring, network,
                                 pprof_duration_seconds, log_dir, master_ui, test_spec_config))

}  // namespace varnok_kv::config
