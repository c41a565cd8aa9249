// The KV client configuration document (owner clients, external clients, side-transfer workers)
// and its verified form. `ClientConfigYaml::verify` decides the kind of client from the
// contribution alone: host memory after rounding makes an owner; none makes an external client,
// or a side-transfer worker when the test section says so.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnok_davad_contract/codec.h"
#include "varnok_kv/config/large_file_paths.h"
#include "varnok_kv/config/network.h"
#include "varnok_kv/config/test_spec.h"
#include "varnok_kv/config/values.h"
#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::config {

// Contributions are rounded down to a multiple of this.
inline constexpr std::uint64_t kContributionGranule = 16ull << 20;

struct ContributeToClusterPoolSizeYaml {
  SizeBytesYaml dram;
  std::map<std::string, SizeBytesYaml> vram;  // per device key; usually empty
  bool operator==(const ContributeToClusterPoolSizeYaml&) const = default;
};
VARNOK_RECORD(ContributeToClusterPoolSizeYaml, (dram, vram))

struct RedisCompatConfigYaml {
  std::string listen_addr;  // an IP address and port ("[v6]:port" for IPv6)
  bool operator==(const RedisCompatConfigYaml&) const = default;
};
VARNOK_RECORD(RedisCompatConfigYaml, (listen_addr))

// The cluster spec section. Owners need etcd_addresses, sub_cluster and large_file_paths; the
// zero-contribution kinds must leave those (and large_limit_size, redis_compat) out.
struct VarnokKvSpecYaml {
  std::optional<YamlNullable<std::vector<std::string>>> etcd_addresses;  // host:port, no scheme
  std::string cluster_name;
  std::string share_mem_path;
  std::optional<std::vector<std::string>> large_file_paths;
  std::optional<YamlNullable<std::vector<SizeBytesYaml>>> large_limit_size;  // per root
  std::optional<std::uint16_t> p2p_listen_port;
  std::optional<YamlNullable<RedisCompatConfigYaml>> redis_compat;
  std::optional<YamlNullable<std::string>> sub_cluster;
  bool operator==(const VarnokKvSpecYaml&) const = default;
};
VARNOK_RECORD(VarnokKvSpecYaml, (etcd_addresses, cluster_name, share_mem_path, large_file_paths, large_limit_size,
                                 p2p_listen_port, redis_compat, sub_cluster))

struct ContributeToClusterPoolSize {
  std::uint64_t dram = 0;                     // bytes, a multiple of 16 MiB
  std::map<std::string, std::uint64_t> vram;  // bytes per device key, each a multiple of 16 MiB
  bool operator==(const ContributeToClusterPoolSize&) const = default;
};
VARNOK_RECORD(ContributeToClusterPoolSize, (dram, vram))

// A verified listen address: the IP in its canonical text and the port.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  // "1.2.3.4:80", "[::1]:80".
  std::string to_string() const;
  // An IPv4 address and port, or an IPv6 address in brackets and port; host names fail.
  static std::optional<SocketAddress> parse(std::string_view text);
  bool operator==(const SocketAddress&) const = default;
};
VARNOK_RECORD(SocketAddress, (ip, port))

struct VarnokKvSpec {
  std::vector<std::string> etcd_addresses;  // owner: "http://host:port" in the written order
  std::string cluster_name;
  std::optional<std::uint16_t> p2p_listen_port;
  TransferEngineType transfer_engine = TransferEngineType::Closed;  // P2p for side-transfer workers
  bool enable_transfer_rpc_fast_path = true;
  std::optional<std::string> sub_cluster;  // owner only
  bool operator==(const VarnokKvSpec&) const = default;
};
VARNOK_RECORD(VarnokKvSpec, (etcd_addresses, cluster_name, p2p_listen_port, transfer_engine,
                             enable_transfer_rpc_fast_path, sub_cluster))

struct ClientConfig {
  std::string cluster_name;
  std::vector<std::string> etcd_addresses_raw;  // owner: as written; otherwise empty
  std::string instance_key;
  ContributeToClusterPoolSize contribute_to_cluster_pool_size;
  ProtocolConfig protocol;
  std::optional<std::uint64_t> pprof_duration_seconds;
  std::optional<SocketAddress> redis_compat_listen_addr;
  VarnokKvSpec varnokkv_spec;
  std::string share_mem_path;                             // the cluster-scoped shared-memory directory
  LargeFilePaths large_file_paths;                        // owner only; the others take their owner's
  std::optional<std::vector<std::uint64_t>> ssd_storage;  // owner with large_limit_size: per root
  TestSpecConfig test_spec_config;

  // Contributes host memory.
  bool is_owner() const { return contribute_to_cluster_pool_size.dram > 0; }
  bool is_side_transfer_worker() const { return test_spec_config.is_side_transfer_worker(); }
  // Attached to an owner on the same host and not a side-transfer worker.
  bool is_external_client() const { return !is_owner() && !is_side_transfer_worker(); }
  std::string debug() const;
  bool operator==(const ClientConfig&) const = default;
};
VARNOK_RECORD(ClientConfig, (cluster_name, etcd_addresses_raw, instance_key, contribute_to_cluster_pool_size, protocol,
                             pprof_duration_seconds, redis_compat_listen_addr, varnokkv_spec, share_mem_path,
                             large_file_paths, ssd_storage, test_spec_config))

struct ClientConfigYaml {
  std::string instance_key;
  std::optional<NetworkConfigYaml> network;
  // Absent: the process contributes nothing and runs as an external client.
  std::optional<ContributeToClusterPoolSizeYaml> contribute_to_cluster_pool_size;
  std::optional<std::uint64_t> pprof_duration_seconds;  // a CPU profile after this many seconds
  VarnokKvSpecYaml varnokkv_spec;
  TestSpecConfig test_spec_config;

  // Reads the file (FileReadError) and parses it (YamlParseError); no verification.
  static std::expected<ClientConfigYaml, KvError> from_file(const std::string& path);
  // Parses one YAML document strictly (unknown, repeated and missing keys fail); no verification.
  static std::expected<ClientConfigYaml, KvError> from_str(std::string_view yaml);
  // The document as YAML, keys in declaration order, absent optional keys left out.
  std::string to_yaml() const;
  // The verified configuration, or the first failing check.
  std::expected<ClientConfig, KvError> verify() &&;

  bool operator==(const ClientConfigYaml&) const = default;
};
VARNOK_RECORD(ClientConfigYaml, (instance_key, network, contribute_to_cluster_pool_size, pprof_duration_seconds,
                                 varnokkv_spec, test_spec_config))

}  // namespace varnok_kv::config
