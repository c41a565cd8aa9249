#include "communication_core/membership/address_selection.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "communication_core/membership/membership_log.h"
#include "varnok_davad_contract/membership/text_util.h"
#include "varnok_framework/text.h"

namespace communication_core::membership {

namespace {

using varnok_davad_contract::IpAddress;
using varnok_davad_contract::debug_string_list;
namespace text_util = varnok_davad_contract::text_util;

void push_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

std::expected<std::optional<std::vector<std::string>>, ClusterError> resolve_explicit_local_addresses(
    std::optional<std::string_view> host_ip_value) {
  if (!host_ip_value || text_util::is_blank(*host_ip_value)) return std::nullopt;
  const std::string_view value = *host_ip_value;
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= value.size()) {
    const std::size_t end = std::min(value.find_first_of("\t\n\f\r ,", pos), value.size());
    const std::string_view piece = varnok_framework::trim_unicode(value.substr(pos, end - pos));
    pos = end + 1;
    if (piece.empty()) continue;
    const auto ip = IpAddress::parse(piece);
    if (!ip) {
      return std::unexpected(ClusterError::network(fmt::format(
          "Invalid {} value {}: {}", kHostIpEnv, varnok_framework::quoted(value), varnok_davad_contract::kInvalidIpSyntax)));
    }
    if (ip->is_loopback()) {
      return std::unexpected(
          ClusterError::network(fmt::format("{} must not contain loopback address: {}", kHostIpEnv, piece)));
    }
    if (ip->is_ipv6_link_local()) {
      return std::unexpected(ClusterError::network(
          fmt::format("{} must not contain IPv6 link-local address: {}", kHostIpEnv, piece)));
    }
    push_unique(out, ip->to_string());
  }
  if (out.empty()) return std::nullopt;
  VARNOK_INFO(kLogTarget, "Using explicit local IP addresses from {}: {}", kHostIpEnv, debug_string_list(out));
  return out;
}

std::expected<std::vector<std::string>, std::string> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<std::string> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    IpAddress ip;
    if (it->ifa_addr->sa_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(ip.to_string());
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> usable_discovered_addresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    const auto ip = IpAddress::parse(a);
    if (ip && !ip->is_loopback() && !ip->is_ipv6_link_local()) out.push_back(ip->to_string());
  }
  return out;
}

std::expected<std::vector<std::string>, ClusterError> filter_addresses_by_network_cfg(
    const std::vector<std::string>& local, const NetworkConfig& config) {
  std::vector<std::string> candidates;
  for (const auto& a : local) push_unique(candidates, a);
  if (config.primary_ip_to_extended_ips) {
    for (const auto& a : local) {
      auto it = config.primary_ip_to_extended_ips->find(a);
      if (it == config.primary_ip_to_extended_ips->end()) continue;
      for (const auto& extended : it->second) push_unique(candidates, extended);
    }
  }
  if (config.subnet_whitelist.empty()) return candidates;
  std::vector<varnok_davad_contract::IpCidr> whitelist;
  for (const auto& entry : config.subnet_whitelist) {
    auto cidr = varnok_davad_contract::parse_ip_cidr(entry);
    if (!cidr) {
      return std::unexpected(ClusterError::invalid_configuration(
          fmt::format("Invalid master.network.subnet_whitelist cidr='{}': {}", entry, cidr.error())));
    }
    whitelist.push_back(*cidr);
  }
  std::vector<std::string> kept;
  for (const auto& candidate : candidates) {
    const auto ip = IpAddress::parse(candidate);
    if (!ip) {
      return std::unexpected(ClusterError::invalid_configuration(fmt::format(
          "Invalid IP address '{}' while applying master.network: {}", candidate,
          varnok_davad_contract::kInvalidIpSyntax)));
    }
    const bool inside = std::any_of(whitelist.begin(), whitelist.end(), [&](const auto& cidr) {
      return ip->in_subnet(cidr.address, cidr.prefix_len);
    });
    if (inside) kept.push_back(candidate);
  }
  if (kept.empty()) {
    return std::unexpected(ClusterError::invalid_configuration(fmt::format(
        "No candidate IP matches master.network.subnet_whitelist={}; local_ips={}; candidate_ips={}",
        debug_string_list(config.subnet_whitelist), debug_string_list(local), debug_string_list(candidates))));
  }
  return kept;
}

std::expected<std::vector<std::string>, ClusterError> select_local_addresses(
    const std::optional<NetworkConfig>& network) {
  const char* env = std::getenv(std::string(kHostIpEnv).c_str());
  auto explicit_list = resolve_explicit_local_addresses(env ? std::optional<std::string_view>(env) : std::nullopt);
  if (!explicit_list) return std::unexpected(std::move(explicit_list).error());
  std::vector<std::string> addresses;
  if (*explicit_list) {
    addresses = std::move(**explicit_list);
  } else {
    auto listed = list_interface_addresses();
    if (!listed) return std::unexpected(ClusterError::network(listed.error()));
    addresses = usable_discovered_addresses(*listed);
  }
  if (addresses.empty()) return std::unexpected(ClusterError::network("No non-loopback IP address found"));
  if (network) {
    auto filtered = filter_addresses_by_network_cfg(addresses, *network);
    if (!filtered) return std::unexpected(std::move(filtered).error());
    addresses = std::move(*filtered);
  }
  VARNOK_INFO(kLogTarget, "Discovered local IP addresses: {}", debug_string_list(addresses));
  return addresses;
}

}  // namespace communication_core::membership
