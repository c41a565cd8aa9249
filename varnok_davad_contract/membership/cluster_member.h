// The membership contract shared by both libraries: the member record `ClusterMember` with its
// role and JSON form, the membership event, the cluster error, the network configuration with its
// CIDR check, and the construction argument of the library's cluster manager.
//
// JSON texts are compact, keys in declaration order; readers require the mandatory keys, take
// missing or null optional keys as absent, ignore unknown keys (except where a record says
// otherwise) and refuse a key given twice.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "varnok_davad_contract/codec.h"
#include "varnok_framework/display.h"

namespace varnok_davad_contract {

// A JSON reading or writing failure; the message is the whole display text.
struct JsonError {
  std::string message;
  bool operator==(const JsonError&) const = default;
};

// ---- network configuration ----------------------------------------------------------------------

struct NetworkConfig {
  std::vector<std::string> subnet_whitelist;
  std::optional<std::map<std::string, std::vector<std::string>>> primary_ip_to_extended_ips;
  bool operator==(const NetworkConfig&) const = default;
};
VARNOK_RECORD(NetworkConfig, (subnet_whitelist, primary_ip_to_extended_ips))

// An IPv4 or IPv6 address in network byte order.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;  // canonical text (IPv6 shortest lower-case form)
  bool is_loopback() const;       // 127.0.0.0/8 or ::1
  bool is_ipv6_link_local() const;  // fe80::/10
  // True when the first `prefix_len` bits equal those of `network` (same family only).
  bool in_subnet(const IpAddress& network, std::uint8_t prefix_len) const;
  bool operator==(const IpAddress&) const = default;
};

inline constexpr std::string_view kInvalidIpSyntax = "invalid IP address syntax";

struct IpCidr {
  IpAddress address;  // host bits are kept as written
  std::uint8_t prefix_len = 0;
};

// Parses "address/prefix" (white space around the whole and around each half is allowed); the
// error is the display text ("missing '/'", "invalid ip '..': ..", "invalid prefix '..': ..",
// "ipv4 prefix out of range: N", "ipv6 prefix out of range: N").
std::expected<IpCidr, std::string> parse_ip_cidr(std::string_view text);
std::expected<void, std::string> validate_ip_cidr(std::string_view text);

std::string network_config_to_json(const NetworkConfig& config);
// Refuses any key other than the two fields.
std::expected<NetworkConfig, JsonError> network_config_from_json(std::string_view text);

// ---- member record ------------------------------------------------------------------------------

enum class NodeRole : std::uint8_t { Master = 0, Client = 1, External = 2, Unknown = 3 };
BOOST_DESCRIBE_ENUM(NodeRole, Master, Client, External, Unknown)

std::string_view node_role_text(NodeRole role);  // "master", "client", "external_client", "unknown"
// Exact texts only; anything else is Unknown and logs "Unknown node role string: {}".
NodeRole node_role_from_str(std::string_view text);

using MemberMetadata = std::map<std::string, std::string>;

struct ClusterMember {
  std::string id;
  std::vector<std::string> addresses;
  std::optional<std::uint16_t> port;
  std::int64_t node_start_time = 0;  // Unix seconds of this incarnation's start
  MemberMetadata metadata;
  std::optional<std::string> sub_cluster;
  std::optional<NetworkConfig> network;

  // From "role" when present, else the first of "master", "client", "external_client" set to
  // "true", else the first other key set to "true" (parsed, so Unknown with a warning).
  NodeRole node_role() const;
  bool operator==(const ClusterMember&) const = default;
};
VARNOK_RECORD(ClusterMember, (id, addresses, port, node_start_time, metadata, sub_cluster, network))

std::string cluster_member_to_json(const ClusterMember& member);
std::expected<ClusterMember, JsonError> cluster_member_from_json(std::string_view text);

// ---- events -------------------------------------------------------------------------------------

struct MemberJoined {
  ClusterMember member;
  bool operator==(const MemberJoined&) const = default;
};
VARNOK_RECORD(MemberJoined, (member))
struct MemberLeft {
  std::string id;
  bool operator==(const MemberLeft&) const = default;
};
VARNOK_RECORD(MemberLeft, (id))
struct MemberUpdated {
  ClusterMember member;
  bool operator==(const MemberUpdated&) const = default;
};
VARNOK_RECORD(MemberUpdated, (member))

using ClusterEvent = std::variant<MemberJoined, MemberLeft, MemberUpdated>;

// ---- errors -------------------------------------------------------------------------------------

struct ClusterError {
  enum class Kind : std::uint8_t {
    EtcdConnection,
    LeaseCreation,
    MemberRegistration,
    MemberDeletion,
    MemberSync,
    Serialization,
    LeaseRevocation,
    EventCallbackNotSet,
    InvalidConfiguration,
    OperationFailed,
    Network,
    Unreachable,
    Unknown,
  };
  Kind kind = Kind::Unknown;
  std::vector<std::string> endpoints;  // EtcdConnection and LeaseCreation
  std::string message;                 // the error text (for Serialization: the JSON error)

  static ClusterError etcd_connection(std::vector<std::string> endpoints, std::string error) {
    return {Kind::EtcdConnection, std::move(endpoints), std::move(error)};
  }
  static ClusterError lease_creation(std::vector<std::string> endpoints, std::string error) {
    return {Kind::LeaseCreation, std::move(endpoints), std::move(error)};
  }
  static ClusterError serialization(JsonError e) { return {Kind::Serialization, {}, std::move(e.message)}; }
  static ClusterError of(Kind kind, std::string message) { return {kind, {}, std::move(message)}; }
  static ClusterError member_registration(std::string m) { return of(Kind::MemberRegistration, std::move(m)); }
  static ClusterError member_deletion(std::string m) { return of(Kind::MemberDeletion, std::move(m)); }
  static ClusterError member_sync(std::string m) { return of(Kind::MemberSync, std::move(m)); }
  static ClusterError lease_revocation(std::string m) { return of(Kind::LeaseRevocation, std::move(m)); }
  static ClusterError invalid_configuration(std::string m) { return of(Kind::InvalidConfiguration, std::move(m)); }
  static ClusterError operation_failed(std::string m) { return of(Kind::OperationFailed, std::move(m)); }
  static ClusterError network(std::string m) { return of(Kind::Network, std::move(m)); }
  static ClusterError unreachable(std::string m) { return of(Kind::Unreachable, std::move(m)); }
  static ClusterError unknown(std::string m) { return of(Kind::Unknown, std::move(m)); }

  std::string to_string() const;
  bool operator==(const ClusterError&) const = default;
};

// The debug form of a string list: ["a", "b"].
std::string debug_string_list(const std::vector<std::string>& items);
// The debug form of an optional string: Some("a") or None.
std::string debug_optional_string(const std::optional<std::string>& value);

// ---- construction argument of the library's cluster manager -------------------------------------

struct RdmaControlDefault {
  bool operator==(const RdmaControlDefault&) const = default;
};
VARNOK_RECORD(RdmaControlDefault, ())
struct RdmaControlExplicit {
  std::vector<std::string> devices;
  bool operator==(const RdmaControlExplicit&) const = default;
};
VARNOK_RECORD(RdmaControlExplicit, (devices))
struct RdmaControlLockedExplicit {
  std::vector<std::string> devices;
  bool operator==(const RdmaControlLockedExplicit&) const = default;
};
VARNOK_RECORD(RdmaControlLockedExplicit, (devices))
struct RdmaControlAllProbed {
  bool operator==(const RdmaControlAllProbed&) const = default;
};
VARNOK_RECORD(RdmaControlAllProbed, ())

// Default: the stored control record decides; Explicit: these devices unless a stored record
// exists; LockedExplicit: exactly these, the stored record is never read; AllProbed: every probed
// device while nothing else is enabled.
using ClusterManagerRdmaControlInit =
    std::variant<RdmaControlDefault, RdmaControlExplicit, RdmaControlLockedExplicit, RdmaControlAllProbed>;

struct ClusterManagerNewArg {
  std::vector<std::string> etcd_endpoints;
  std::string cluster_name;
  std::optional<std::string> member_id;
  std::optional<std::uint16_t> port;
  MemberMetadata metadata;
  std::optional<std::string> local_ipc_root;
  ClusterManagerRdmaControlInit rdma_control_init;
  std::optional<std::string> sub_cluster;
  std::optional<NetworkConfig> network;
};
VARNOK_RECORD(ClusterManagerNewArg, (etcd_endpoints, cluster_name, member_id, port, metadata,
                                     local_ipc_root, rdma_control_init, sub_cluster, network))

}  // namespace varnok_davad_contract

template <>
struct fmt::formatter<varnok_davad_contract::ClusterError> : varnok_framework::DisplayFormatter {
  auto format(const varnok_davad_contract::ClusterError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.to_string());
  }
};

template <>
struct fmt::formatter<varnok_davad_contract::JsonError> : varnok_framework::DisplayFormatter {
  auto format(const varnok_davad_contract::JsonError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.message);
  }
};

template <>
struct fmt::formatter<varnok_davad_contract::NodeRole> : varnok_framework::DisplayFormatter {
  auto format(varnok_davad_contract::NodeRole r, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", varnok_davad_contract::node_role_text(r));
  }
};
