// Local address selection: the addresses a member announces, from HOST_IP or the host's
// interfaces (loopback and IPv6 link-local left out), widened by the network configuration's
// extended addresses and narrowed to its subnet whitelist.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnok_davad_contract/membership/cluster_member.h"

namespace communication_core::membership {

using varnok_davad_contract::ClusterError;
using varnok_davad_contract::NetworkConfig;

inline constexpr std::string_view kHostIpEnv = "HOST_IP";

// From the value of HOST_IP (nullopt when unset): nothing when blank or only separators, else the
// canonical addresses, first occurrence kept; loopback, link-local and malformed entries fail.
std::expected<std::optional<std::vector<std::string>>, ClusterError> resolve_explicit_local_addresses(
    std::optional<std::string_view> host_ip_value);

// Every IPv4 and IPv6 address of every interface, in the order the kernel reports them.
std::expected<std::vector<std::string>, std::string> list_interface_addresses();

// Keeps the non-loopback, non-link-local addresses as canonical texts, in order.
std::vector<std::string> usable_discovered_addresses(const std::vector<std::string>& addresses);

std::expected<std::vector<std::string>, ClusterError> filter_addresses_by_network_cfg(
    const std::vector<std::string>& local, const NetworkConfig& config);

// The whole selection: explicit (HOST_IP) or discovered addresses, then the network filter.
std::expected<std::vector<std::string>, ClusterError> select_local_addresses(
    const std::optional<NetworkConfig>& network);

}  // namespace communication_core::membership
