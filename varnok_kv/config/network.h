// The network section of the client and master documents, etcd addresses written as host:port,
// and the transport settings of a process.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_kv/config/test_spec.h"
#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::config {

using varnok_davad_contract::NetworkConfig;

struct NetworkConfigYaml {
  // Master documents only: subnets (CIDR) whose addresses members may publish, and extra
  // addresses per primary address (only together with the whitelist).
  std::optional<std::vector<std::string>> subnet_whitelist;
  std::optional<std::map<std::string, std::vector<std::string>>> primary_ip_to_extended_ips;
  // This process's RDMA devices, separated by commas.
  std::optional<std::string> rdma_device_names;
  std::optional<TcpThreadReactorWaitMode> tcp_reactor_mode;
  bool operator==(const NetworkConfigYaml&) const = default;
};
VARNOK_RECORD(NetworkConfigYaml, (subnet_whitelist, primary_ip_to_extended_ips, rdma_device_names, tcp_reactor_mode))

// The resolved transport settings of a process.
struct ProtocolConfig {
  ProtocolType protocol_type = ProtocolType::Tcp;
  std::optional<std::string> rdma_device_names;  // absent: the transport picks its devices
  TcpThreadReactorWaitMode tcp_thread_reactor = TcpThreadReactorWaitMode::BusyPoll;
  bool operator==(const ProtocolConfig&) const = default;
};
VARNOK_RECORD(ProtocolConfig, (protocol_type, rdma_device_names, tcp_thread_reactor))

// The member network configuration a master publishes: none without a section or a whitelist;
// otherwise copies of the whitelist and the IP map (checked by the master verification).
std::expected<std::optional<NetworkConfig>, KvError> resolve_member_network_config(
    const std::optional<NetworkConfigYaml>& section);

// Checks that `value` (trimmed) is "host:port" without scheme, with a port in 1..65535; the
// messages start with `label`. IPv6 literals never pass.
std::expected<void, KvError> validate_host_port_no_scheme(std::string_view value, std::string_view label);

// Checks each address (label "etcd address") and turns it into "http://<trimmed address>", in
// order, repeats kept.
std::expected<std::vector<std::string>, KvError> normalize_etcd_addresses(const std::vector<std::string>& addresses);

// The transport settings: RDMA when `rdma`, else TCP; the section's device list (trimmed, not
// blank); the section's reactor mode, else event_driven when `event_driven_default`, else
// busy_poll.
std::expected<ProtocolConfig, KvError> resolve_protocol_config(const std::optional<NetworkConfigYaml>& section,
                                                               bool rdma, bool event_driven_default);

// An RDMA process with the test section's device list uses exactly those devices, joined by ",".
ProtocolConfig apply_test_spec_rdma_device_names_to_protocol(ProtocolConfig protocol,
                                                             const std::optional<std::vector<std::string>>& names);

}  // namespace varnok_kv::config
