#include "varnok_davad_contract/membership/cluster_member.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "varnok_davad_contract/membership/json_detail.h"
#include "varnok_framework/expected.h"
#include "varnok_davad_contract/membership/text_util.h"
#include "varnok_util/log/log.h"
#include "varnok_framework/text.h"

namespace varnok_davad_contract {

namespace {

constexpr std::string_view kLogTarget = "varnok_davad_contract::cluster";

using json_detail::Json;
using json_detail::JsonWriter;

void write_network(JsonWriter& w, const NetworkConfig& config) {
  w.begin_object().key("subnet_whitelist").string_array(config.subnet_whitelist);
  if (config.primary_ip_to_extended_ips) {
    w.key("primary_ip_to_extended_ips").begin_object();
    for (const auto& [primary, extended] : *config.primary_ip_to_extended_ips) {
      w.key(primary).string_array(extended);
    }
    w.end_object();
  }
  w.end_object();
}

std::expected<NetworkConfig, JsonError> read_network(const Json& v) {
  VARNOK_TRY(auto fields, json_detail::RecordFields::open(v, "NetworkConfig", 2));
  if (v.is_object()) {
    for (const auto& [key, _] : v.items()) {
      if (key != "subnet_whitelist" && key != "primary_ip_to_extended_ips") {
        return std::unexpected(JsonError{fmt::format(
            "unknown field `{}`, expected `subnet_whitelist` or `primary_ip_to_extended_ips`", key)});
      }
    }
  }
  NetworkConfig config;
  VARNOK_TRY_VOID(fields.required("subnet_whitelist", config.subnet_whitelist));
  VARNOK_TRY_VOID(fields.optional("primary_ip_to_extended_ips", config.primary_ip_to_extended_ips));
  return config;
}

}  // namespace

// ---- addresses and CIDR

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated string and refuses leading zeros and trailing garbage.
  if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddress ip;
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IpAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback;
}

bool IpAddress::is_ipv6_link_local() const {
  return v6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IpAddress::in_subnet(const IpAddress& network, std::uint8_t prefix_len) const {
  if (v6 != network.v6) return false;
  const unsigned full = prefix_len / 8;
  const unsigned rest = prefix_len % 8;
  if (std::memcmp(bytes.data(), network.bytes.data(), full) != 0) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (bytes[full] & mask) == (network.bytes[full] & mask);
}

std::expected<IpCidr, std::string> parse_ip_cidr(std::string_view text) {
  const std::string_view whole = varnok_framework::trim_unicode(text);
  const auto slash = whole.find('/');
  if (slash == std::string_view::npos) return std::unexpected(std::string("missing '/'"));
  const std::string_view ip_raw = whole.substr(0, slash);
  const std::string_view prefix_raw = whole.substr(slash + 1);
  const auto ip = IpAddress::parse(varnok_framework::trim_unicode(ip_raw));
  if (!ip) return std::unexpected(fmt::format("invalid ip '{}': {}", ip_raw, kInvalidIpSyntax));
  auto prefix = text_util::parse_unsigned<std::uint8_t>(varnok_framework::trim_unicode(prefix_raw));
  if (!prefix) return std::unexpected(fmt::format("invalid prefix '{}': {}", prefix_raw, prefix.error()));
  if (!ip->v6 && *prefix > 32) return std::unexpected(fmt::format("ipv4 prefix out of range: {}", *prefix));
  if (ip->v6 && *prefix > 128) return std::unexpected(fmt::format("ipv6 prefix out of range: {}", *prefix));
  return IpCidr{*ip, *prefix};
}

std::expected<void, std::string> validate_ip_cidr(std::string_view text) {
  auto parsed = parse_ip_cidr(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return {};
}

std::string network_config_to_json(const NetworkConfig& config) {
  JsonWriter w;
  write_network(w, config);
  return std::move(w).take();
}

std::expected<NetworkConfig, JsonError> network_config_from_json(std::string_view text) {
  auto doc = json_detail::parse_strict(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  return read_network(*doc);
}

// ---- roles

std::string_view node_role_text(NodeRole role) {
  switch (role) {
    case NodeRole::Master: return "master";
    case NodeRole::Client: return "client";
    case NodeRole::External: return "external_client";
    case NodeRole::Unknown: break;
  }
  return "unknown";
}

NodeRole node_role_from_str(std::string_view text) {
  if (text == "master") return NodeRole::Master;
  if (text == "client") return NodeRole::Client;
  if (text == "external_client") return NodeRole::External;
  VARNOK_WARN(kLogTarget, "Unknown node role string: {}", text);
  return NodeRole::Unknown;
}

NodeRole ClusterMember::node_role() const {
  if (metadata.empty()) return NodeRole::Unknown;
  if (auto it = metadata.find("role"); it != metadata.end()) return node_role_from_str(it->second);
  static constexpr std::pair<std::string_view, NodeRole> kFlags[] = {
      {"master", NodeRole::Master}, {"client", NodeRole::Client}, {"external_client", NodeRole::External}};
  for (const auto& [key, role] : kFlags) {
    if (auto it = metadata.find(std::string(key)); it != metadata.end() && it->second == "true") return role;
  }
  for (const auto& [key, value] : metadata) {
    if (value == "true") return node_role_from_str(key);
  }
  return NodeRole::Unknown;
}

// ---- member JSON

std::string cluster_member_to_json(const ClusterMember& m) {
  JsonWriter w(256);
  w.begin_object();
  w.key("id").string(m.id);
  w.key("addresses").string_array(m.addresses);
  w.key("port").optional_number(m.port);
  w.key("node_start_time").number(m.node_start_time);
  w.key("metadata").begin_object();
  for (const auto& [k, v] : m.metadata) w.key(k).string(v);
  w.end_object();
  if (m.sub_cluster) w.key("sub_cluster").string(*m.sub_cluster);
  if (m.network) {
    w.key("network");
    write_network(w, *m.network);
  }
  w.end_object();
  return std::move(w).take();
}

std::expected<ClusterMember, JsonError> cluster_member_from_json(std::string_view text) {
  auto doc = json_detail::parse_strict(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  const Json& v = *doc;
  VARNOK_TRY_VOID(json_detail::expect_object(v, "ClusterMember"));
  ClusterMember m;
  VARNOK_TRY_VOID(json_detail::read_field(v, "id", m.id));
  VARNOK_TRY_VOID(json_detail::read_field(v, "addresses", m.addresses));
  VARNOK_TRY_VOID(json_detail::read_optional_field(v, "port", m.port));
  VARNOK_TRY_VOID(json_detail::read_field(v, "node_start_time", m.node_start_time));
  VARNOK_TRY_VOID(json_detail::read_field(v, "metadata", m.metadata));
  VARNOK_TRY_VOID(json_detail::read_optional_field(v, "sub_cluster", m.sub_cluster));
  if (auto it = v.find("network"); it != v.end() && !it->is_null()) {
    auto network = read_network(*it);
    if (!network) return std::unexpected(std::move(network).error());
    m.network = std::move(*network);
  }
  return m;
}

// ---- errors

std::string debug_string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    varnok_framework::append_quoted(out, items[i]);
  }
  out += ']';
  return out;
}

std::string debug_optional_string(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(";
  varnok_framework::append_quoted(out, *value);
  return out + ")";
}

std::string ClusterError::to_string() const {
  switch (kind) {
    case Kind::EtcdConnection:
      return fmt::format("Failed to connect to etcd: {}, endpoints: {}", message, debug_string_list(endpoints));
    case Kind::LeaseCreation:
      return fmt::format("Failed to create lease: {}, endpoints: {}", message, debug_string_list(endpoints));
    case Kind::MemberRegistration: return "Failed to register member: " + message;
    case Kind::MemberDeletion: return "Failed to delete member: " + message;
    case Kind::MemberSync: return "Failed to sync cluster members: " + message;
    case Kind::Serialization: return "Failed to serialize member info: " + message;
    case Kind::LeaseRevocation: return "Failed to revoke lease: " + message;
    case Kind::EventCallbackNotSet: return "Event callback not set. Call set_event_callback() first";
    case Kind::InvalidConfiguration: return "Invalid cluster configuration: " + message;
    case Kind::OperationFailed: return "Cluster operation failed: " + message;
    case Kind::Network: return "Network error: " + message;
    case Kind::Unreachable: return "Unreachable: " + message;
    case Kind::Unknown: break;
  }
  return "Unknown error: " + message;
}

}  // namespace varnok_davad_contract
