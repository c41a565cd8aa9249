#include "varnok_kv/config/master_config.h"

#include <algorithm>

#include <fmt/format.h>

#include "varnok_framework/expected.h"
#include "varnok_framework/text.h"
#include "varnok_kv/config/checks.h"
#include "varnok_kv/config/large_file_paths.h"
#include "varnok_kv/config/yaml_io.h"

namespace varnok_kv::config {
namespace {

using varnok_davad_contract::IpAddress;
using varnok_davad_contract::kInvalidIpSyntax;

bool has_scheme(std::string_view url) { return url.find("://") != std::string_view::npos; }

std::expected<MonitoringConfig, KvError> verify_monitoring(const MonitoringConfigYaml& section) {
  MonitoringConfig out;
  const std::string_view base = varnok_framework::trim_unicode(section.prometheus_base_url);
  if (base.empty() || !has_scheme(base)) {
    return fail(ConfigError::InvalidPrometheusBaseUrl{section.prometheus_base_url});
  }
  out.prometheus_base_url = std::string(base);
  if (section.prom_remote_write_url) {
    if (section.prom_remote_write_url->empty()) return fail(ConfigError::InvalidPromRemoteWriteUrl{"empty list"});
    auto& urls = out.prom_remote_write_url.emplace();
    for (const auto& written : *section.prom_remote_write_url) {
      const std::string_view url = varnok_framework::trim_unicode(written);
      if (url.empty() || !has_scheme(url)) {
        return fail(ConfigError::InvalidPromRemoteWriteUrl{varnok_framework::mask_url_userinfo(url)});
      }
      urls.emplace_back(url);
    }
  }
  if (section.otlp_log_api) {
    VARNOK_TRY(out.otlp_log_api, verify_otlp_log_api(*section.otlp_log_api));
  }
  return out;
}

std::expected<std::vector<std::string>, KvError> verify_subnet_whitelist(const std::vector<std::string>& written) {
  std::vector<std::string> out;
  for (const auto& entry : written) {
    const std::string_view cidr = varnok_framework::trim_unicode(entry);
    if (cidr.empty()) return fail(ConfigError::InvalidSubnetWhitelistCidr{entry, "empty cidr"});
    if (auto checked = varnok_davad_contract::validate_ip_cidr(cidr); !checked) {
      return fail(ConfigError::InvalidSubnetWhitelistCidr{std::string(cidr), checked.error()});
    }
    out.emplace_back(cidr);
  }
  return out;
}

// Primary and extended addresses: no surrounding blanks, valid IPs, stored in canonical text;
// repeated extended addresses of one primary are merged.
std::expected<std::map<std::string, std::vector<std::string>>, KvError> verify_extended_ips(
    const std::map<std::string, std::vector<std::string>>& written) {
  using PrimaryError = ConfigError::InvalidPrimaryIpToExtendedIpsPrimaryIp;
  using ExtendedError = ConfigError::InvalidPrimaryIpToExtendedIpsExtendedIp;
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, extended] : written) {
    const std::string_view trimmed = varnok_framework::trim_unicode(key);
    if (trimmed.empty()) return fail(PrimaryError{key, "empty primary ip"});
    if (trimmed != key) return fail(PrimaryError{key, "primary ip has leading/trailing whitespace"});
    const auto primary_ip = IpAddress::parse(key);
    if (!primary_ip) return fail(PrimaryError{key, std::string(kInvalidIpSyntax)});
    const std::string primary = primary_ip->to_string();
    if (out.contains(primary)) return fail(PrimaryError{primary, "duplicate primary ip after normalization"});
    std::vector<std::string> canonical;
    for (const auto& entry : extended) {
      const std::string_view ip_text = varnok_framework::trim_unicode(entry);
      if (ip_text.empty()) return fail(ExtendedError{primary, entry, "empty extended ip"});
      if (ip_text != entry) return fail(ExtendedError{primary, entry, "extended ip has leading/trailing whitespace"});
      const auto ip = IpAddress::parse(ip_text);
      if (!ip) return fail(ExtendedError{primary, std::string(ip_text), std::string(kInvalidIpSyntax)});
      std::string text = ip->to_string();
      if (std::find(canonical.begin(), canonical.end(), text) == canonical.end()) canonical.push_back(std::move(text));
    }
    if (canonical.empty()) return fail(ExtendedError{primary, "", "empty extended ip list"});
    out.emplace(primary, std::move(canonical));
  }
  return out;
}

std::expected<std::optional<NetworkConfig>, KvError> verify_network(const std::optional<NetworkConfigYaml>& section) {
  VARNOK_TRY(std::optional<NetworkConfig> network, resolve_member_network_config(section));
  if (!network) return network;
  VARNOK_TRY(network->subnet_whitelist, verify_subnet_whitelist(network->subnet_whitelist));
  if (network->primary_ip_to_extended_ips) {
    VARNOK_TRY(network->primary_ip_to_extended_ips, verify_extended_ips(*network->primary_ip_to_extended_ips));
  }
  return network;
}

}  // namespace

std::string MasterConfig::debug() const {
  MasterConfig shown = *this;
  if (shown.monitoring) {
    if (auto& urls = shown.monitoring->prom_remote_write_url) {
      for (auto& url : *urls) url = varnok_framework::mask_url_userinfo(url);
    }
    if (auto& otlp = shown.monitoring->otlp_log_api)
      otlp->otlp_endpoint = varnok_framework::mask_url_userinfo(otlp->otlp_endpoint);
  }
  return varnok_davad_contract::codec::debug_string(shown);
}

std::expected<MasterConfigYaml, KvError> MasterConfigYaml::from_file(const std::string& path) {
  return yaml_io::load_config_file<MasterConfigYaml>(path);
}

std::expected<MasterConfigYaml, KvError> MasterConfigYaml::from_str(std::string_view yaml) {
  return yaml_io::parse_config_document<MasterConfigYaml>(yaml);
}

std::string MasterConfigYaml::to_yaml() const { return yaml_io::write_document(*this); }

std::expected<MasterConfig, KvError> MasterConfigYaml::verify() && {
  if (is_blank(instance_key)) return fail(ConfigError::InvalidInstanceKey{instance_key});
  if (is_blank(cluster_name)) return fail(ConfigError::InvalidClusterName{cluster_name});
  VARNOK_TRY_VOID(check_cluster_name_for_paths(cluster_name));
  if (port == 0) return fail(ConfigError::InvalidPort{0});
  if (etcd_endpoints.empty()) return fail(ConfigError::EmptyEtcdEndpoints{});
  for (const auto& endpoint : etcd_endpoints) {
    VARNOK_TRY_VOID(validate_host_port_no_scheme(endpoint, "master.etcd_endpoints[]"));
  }
  VARNOK_TRY(std::vector<std::string> endpoints, normalize_etcd_addresses(etcd_endpoints));
  if (!monitoring) return fail(ConfigError::MissingMonitoringConfig{});
  VARNOK_TRY(MonitoringConfig verified_monitoring, verify_monitoring(*monitoring));
  VARNOK_TRY(std::optional<NetworkConfig> verified_network, verify_network(network));
  if (is_blank(log_dir)) return fail(ConfigError::InvalidLogDir{log_dir});
  if (pprof_duration_seconds == 0) return fail(ConfigError::InvalidPprofDurationSeconds{0});
  if (master_ui) {
    const std::string& addr = master_ui->http_listen_addr;
    if (is_blank(addr))
      return fail(ConfigError::InvalidClientConfig{"master_ui.http_listen_addr must be a non-empty string"});
    if (varnok_framework::trim_unicode(addr) != addr) {
      return fail(
          ConfigError::InvalidClientConfig{"master_ui.http_listen_addr must not have leading/trailing whitespace"});
    }
  }
  VARNOK_TRY(TestSpecConfig test, normalize_and_validate_test_spec_config(std::move(test_spec_config)));
  VARNOK_TRY(ProtocolConfig protocol, resolve_protocol_config(network, test.protocol_type != ProtocolType::Tcp,
                                                              /*event_driven_default=*/false));
  protocol = apply_test_spec_rdma_device_names_to_protocol(std::move(protocol), test.rdma_device_names);

  MasterConfig out;
  out.instance_key = std::move(instance_key);
  out.cluster_name = std::move(cluster_name);
  out.port = port;
  out.etcd_endpoints = std::move(endpoints);
  out.protocol = std::move(protocol);
  out.transfer_engine = TransferEngineType::Closed;
  out.enable_transfer_rpc_fast_path = test.transport_mode != TestSpecTransportMode::TransferOnly;
  out.monitoring = std::move(verified_monitoring);
  out.network = std::move(verified_network);
  out.pprof_duration_seconds = pprof_duration_seconds;
  out.log_dir = std::move(log_dir);
  if (master_ui) out.master_ui = MasterUiConfig{std::move(master_ui->http_listen_addr)};
  out.test_spec_config = std::move(test);
  return out;
}

}  // namespace varnok_kv::config
