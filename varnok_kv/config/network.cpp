#include "varnok_kv/config/network.h"

#include <charconv>

#include <fmt/format.h>

#include "varnok_framework/expected.h"
#include "varnok_framework/text.h"
#include "varnok_kv/config/checks.h"

namespace varnok_kv::config {
std::expected<std::optional<NetworkConfig>, KvError> resolve_member_network_config(
    const std::optional<NetworkConfigYaml>& section) {
  if (!section) return std::nullopt;
  if (!section->subnet_whitelist) {
    if (section->primary_ip_to_extended_ips) {
      return invalid_client_config("network.primary_ip_to_extended_ips requires network.subnet_whitelist");
    }
    return std::nullopt;
  }
  return NetworkConfig{*section->subnet_whitelist, section->primary_ip_to_extended_ips};
}

std::expected<void, KvError> validate_host_port_no_scheme(std::string_view value, std::string_view label) {
  const std::string_view v = varnok_framework::trim_unicode(value);
  if (v.empty()) return invalid_client_config(fmt::format("{} must be a non-empty string", label));
  if (v.find("://") != std::string_view::npos) {
    return invalid_client_config(fmt::format("{} must be raw host:port (no scheme), got: {}", label, v));
  }
  const std::size_t colon = v.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == v.size() ||
      v.find(':', colon + 1) != std::string_view::npos) {
    return invalid_client_config(fmt::format("{} must match '{{str}}:{{int}}', got: {}", label, v));
  }
  std::string_view port_text = v.substr(colon + 1);
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  std::uint32_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return invalid_client_config(fmt::format("{} port must be an integer, got: {}", label, v));
  }
  if (port < 1 || port > 65535)
    return invalid_client_config(fmt::format("{} port out of range (1..=65535), got: {}", label, v));
  return {};
}

std::expected<std::vector<std::string>, KvError> normalize_etcd_addresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const auto& address : addresses) {
    VARNOK_TRY_VOID(validate_host_port_no_scheme(address, "etcd address"));
    out.push_back("http://" + std::string(varnok_framework::trim_unicode(address)));
  }
  return out;
}

std::expected<ProtocolConfig, KvError> resolve_protocol_config(const std::optional<NetworkConfigYaml>& section,
                                                               bool rdma, bool event_driven_default) {
  ProtocolConfig out;
  out.protocol_type = rdma ? ProtocolType::Rdma : ProtocolType::Tcp;
  if (section && section->rdma_device_names) {
    const std::string_view names = varnok_framework::trim_unicode(*section->rdma_device_names);
    if (names.empty()) return invalid_client_config("network.rdma_device_names must be a non-empty string");
    out.rdma_device_names = std::string(names);
  }
  if (section && section->tcp_reactor_mode) {
    out.tcp_thread_reactor = *section->tcp_reactor_mode;
  } else {
    out.tcp_thread_reactor =
        event_driven_default ? TcpThreadReactorWaitMode::EventDriven : TcpThreadReactorWaitMode::BusyPoll;
  }
  return out;
}

ProtocolConfig apply_test_spec_rdma_device_names_to_protocol(ProtocolConfig protocol,
                                                             const std::optional<std::vector<std::string>>& names) {
  if (names && protocol.protocol_type == ProtocolType::Rdma)
    protocol.rdma_device_names = fmt::format("{}", fmt::join(*names, ","));
  return protocol;
}

}  // namespace varnok_kv::config
