#include "varnok_kv/config/client_config.h"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_framework/expected.h"
#include "varnok_framework/text.h"
#include "varnok_kv/config/checks.h"
#include "varnok_kv/config/yaml_io.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::config {
namespace {

constexpr std::string_view kLogTarget = "varnok_kv::config";
constexpr std::uint64_t kMinSsdLimit = 512;

std::uint64_t round_to_granule(std::uint64_t bytes) { return bytes / kContributionGranule * kContributionGranule; }

template <class T>
bool has_value(const std::optional<YamlNullable<T>>& setting) {
  return setting && !setting->is_null();
}

// Verification runs before logging is set up, so the warning also goes to standard error then.
void warn_small_dram(std::uint64_t bytes) {
  const std::string text = fmt::format(
      "contribute_to_cluster_pool_size.dram is {} bytes, below the 16 MiB granule: it rounds down to 0, so this "
      "process runs as an external client, not as an owner",
      bytes);
  if (varnok_util::log::enabled(varnok_util::log::Level::Warn)) {
    VARNOK_WARN(kLogTarget, "{}", text);
  } else {
    std::fprintf(stderr, "warning: %s\n", text.c_str());
  }
}

std::expected<ContributeToClusterPoolSize, KvError> verify_contribution(
    const std::optional<ContributeToClusterPoolSizeYaml>& section) {
  ContributeToClusterPoolSize out;
  if (!section) return out;
  VARNOK_TRY(const std::uint64_t dram, parse_size_bytes(section->dram, "contribute_to_cluster_pool_size.dram"));
  out.dram = round_to_granule(dram);
  bool vram_given = false;
  for (const auto& [key, size] : section->vram) {
    VARNOK_TRY(const std::uint64_t bytes, parse_size_bytes(size, "contribute_to_cluster_pool_size.vram." + key));
    out.vram[key] = round_to_granule(bytes);
    vram_given = vram_given || out.vram[key] != 0;
  }
  if (out.dram == 0 && vram_given) {
    return invalid_client_config(
        "contribute_to_cluster_pool_size is partially zero: dram=0 but vram has non-zero values");
  }
  if (dram != 0 && out.dram == 0) warn_small_dram(dram);
  return out;
}

std::expected<void, KvError> check_zero_contribution_keys(const VarnokKvSpecYaml& spec) {
  if (spec.redis_compat)
    return invalid_client_config("varnokkv_spec.redis_compat is forbidden in zero-contribution mode");
  if (spec.sub_cluster) {
    return invalid_client_config(
        "varnokkv_spec.sub_cluster is forbidden in zero-contribution mode (it is inherited from owner shared.json)");
  }
  if (spec.etcd_addresses) {
    return invalid_client_config(
        "varnokkv_spec.etcd_addresses is forbidden in zero-contribution mode (it is bootstrapped from owner "
        "shared.json)");
  }
  if (spec.large_file_paths) {
    return invalid_client_config(
        "varnokkv_spec.large_file_paths is forbidden in zero-contribution mode (it is inherited from owner "
        "shared.json)");
  }
  if (spec.large_limit_size)
    return invalid_client_config("varnokkv_spec.large_limit_size is forbidden in zero-contribution mode");
  return {};
}

std::expected<std::vector<std::uint64_t>, KvError> verify_ssd_limits(const std::vector<SizeBytesYaml>& sizes,
                                                                     std::size_t roots) {
  std::vector<std::uint64_t> limits;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    VARNOK_TRY(const std::uint64_t limit,
               parse_size_bytes(sizes[i], fmt::format("varnokkv_spec.large_limit_size[{}]", i)));
    limits.push_back(limit);
  }
  if (limits.size() != roots) {
    return invalid_client_config(
        fmt::format("varnokkv_spec.large_limit_size length must match varnokkv_spec.large_file_paths "
                    "length: large_limit_size={} large_file_paths={}",
                    limits.size(), roots));
  }
  for (std::size_t i = 0; i < limits.size(); ++i) {
    if (limits[i] < kMinSsdLimit) {
      return invalid_client_config(fmt::format("varnokkv_spec.large_limit_size[{}] must be >= {}", i, kMinSsdLimit));
    }
  }
  return limits;
}

}  // namespace

std::string SocketAddress::to_string() const {
  return ip.find(':') == std::string::npos ? fmt::format("{}:{}", ip, port) : fmt::format("[{}]:{}", ip, port);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (bracketed) host = host.substr(1, host.size() - 2);
  const auto ip = varnok_davad_contract::IpAddress::parse(host);
  if (!ip || ip->v6 != bracketed) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || port_text[0] == '+' || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return std::nullopt;
  }
  return SocketAddress{ip->to_string(), port};
}

std::string ClientConfig::debug() const { return varnok_davad_contract::codec::debug_string(*this); }

std::expected<ClientConfigYaml, KvError> ClientConfigYaml::from_file(const std::string& path) {
  return yaml_io::load_config_file<ClientConfigYaml>(path);
}

std::expected<ClientConfigYaml, KvError> ClientConfigYaml::from_str(std::string_view yaml) {
  return yaml_io::parse_config_document<ClientConfigYaml>(yaml);
}

std::string ClientConfigYaml::to_yaml() const { return yaml_io::write_document(*this); }

std::expected<ClientConfig, KvError> ClientConfigYaml::verify() && {
  VarnokKvSpecYaml& spec = varnokkv_spec;
  if (is_blank(instance_key)) return fail(ConfigError::InvalidInstanceKey{instance_key});
  if (pprof_duration_seconds == 0) return fail(ConfigError::InvalidPprofDurationSeconds{0});
  VARNOK_TRY(TestSpecConfig test, normalize_and_validate_test_spec_config(std::move(test_spec_config)));
  const bool worker = test.is_side_transfer_worker();

  VARNOK_TRY(ContributeToClusterPoolSize contribution, verify_contribution(contribute_to_cluster_pool_size));
  const bool owner = contribution.dram != 0;
  if (worker && owner)
    return invalid_client_config("test_spec_config.side_transfer_role=worker requires zero-contribution mode");
  if (!owner && !worker && test.side_transfer_worker_count != 0) {
    return invalid_client_config("test_spec_config.side_transfer_worker_count is only valid on owner configs");
  }
  if (!owner) VARNOK_TRY_VOID(check_zero_contribution_keys(spec));
  if (network && (network->subnet_whitelist || network->primary_ip_to_extended_ips)) {
    return invalid_client_config(
        "network.subnet_whitelist and network.primary_ip_to_extended_ips are only valid in master config");
  }

  const bool rdma = !worker && test.protocol_type != ProtocolType::Tcp;
  VARNOK_TRY(ProtocolConfig protocol,
             resolve_protocol_config(network, rdma, /*event_driven_default=*/!owner && !worker));
  protocol = apply_test_spec_rdma_device_names_to_protocol(std::move(protocol), test.rdma_device_names);

  std::vector<std::string> etcd_raw;
  std::vector<std::string> etcd_endpoints;
  if (owner) {
    if (!has_value(spec.etcd_addresses) || spec.etcd_addresses->value->empty()) {
      return fail(ConfigError::EmptyEtcdAddresses{});
    }
    etcd_raw = std::move(*spec.etcd_addresses->value);
    for (const auto& address : etcd_raw) {
      VARNOK_TRY_VOID(validate_host_port_no_scheme(address, "varnokkv_spec.etcd_addresses[]"));
    }
    VARNOK_TRY(etcd_endpoints, normalize_etcd_addresses(etcd_raw));
  }

  if (is_blank(spec.cluster_name)) return fail(ConfigError::InvalidClusterName{spec.cluster_name});
  VARNOK_TRY_VOID(check_cluster_name_for_paths(spec.cluster_name));
  if (has_value(spec.sub_cluster)) {
    const std::string& sub = *spec.sub_cluster->value;
    if (is_blank(sub))
      return invalid_client_config("varnokkv_spec.sub_cluster must be a non-empty string when provided");
    if (varnok_framework::trim_unicode(sub) != sub) {
      return invalid_client_config("varnokkv_spec.sub_cluster must not have leading/trailing whitespace");
    }
  }

  VarnokKvSpec verified_spec;
  verified_spec.etcd_addresses = std::move(etcd_endpoints);
  verified_spec.cluster_name = spec.cluster_name;
  verified_spec.p2p_listen_port = spec.p2p_listen_port;
  verified_spec.transfer_engine = worker ? TransferEngineType::P2p : TransferEngineType::Closed;
  verified_spec.enable_transfer_rpc_fast_path = !worker && test.transport_mode != TestSpecTransportMode::TransferOnly;
  if (owner) {
    if (!has_value(spec.sub_cluster))
      return invalid_client_config("varnokkv_spec.sub_cluster is required for owner mode");
    verified_spec.sub_cluster = *spec.sub_cluster->value;
  }

  if (spec.p2p_listen_port == 0 || test.side_transfer_worker_p2p_port_base == 0) {
    return fail(ConfigError::InvalidPort{0});
  }
  if (is_blank(spec.share_mem_path)) {
    return fail(ConfigError::InvalidInstanceKey{"share_mem_path cannot be empty"});
  }
  LargeFilePaths large_file_paths;
  if (owner) {
    if (!spec.large_file_paths)
      return invalid_client_config("varnokkv_spec.large_file_paths is required for owner mode");
    VARNOK_TRY(large_file_paths, verify_non_empty_root_path_list(*spec.large_file_paths));
  }
  VARNOK_TRY(std::string share_mem_path, cluster_scoped_shared_path(spec.share_mem_path, spec.cluster_name));

  std::optional<SocketAddress> redis_listen_addr;
  if (has_value(spec.redis_compat)) {
    const std::string& addr = spec.redis_compat->value->listen_addr;
    redis_listen_addr = SocketAddress::parse(varnok_framework::trim_unicode(addr));
    if (!redis_listen_addr) return fail(ConfigError::InvalidRedisCompatListenAddr{addr});
  }
  std::optional<std::vector<std::uint64_t>> ssd_storage;
  if (owner && has_value(spec.large_limit_size)) {
    VARNOK_TRY(ssd_storage, verify_ssd_limits(*spec.large_limit_size->value, large_file_paths.paths.size()));
  }

  ClientConfig out;
  out.cluster_name = spec.cluster_name;
  out.etcd_addresses_raw = std::move(etcd_raw);
  out.instance_key = std::move(instance_key);
  out.contribute_to_cluster_pool_size = std::move(contribution);
  out.protocol = std::move(protocol);
  out.pprof_duration_seconds = pprof_duration_seconds;
  out.redis_compat_listen_addr = std::move(redis_listen_addr);
  out.varnokkv_spec = std::move(verified_spec);
  out.share_mem_path = std::move(share_mem_path);
  out.large_file_paths = std::move(large_file_paths);
  out.ssd_storage = std::move(ssd_storage);
  out.test_spec_config = std::move(test);
  return out;
}

}  // namespace varnok_kv::config
