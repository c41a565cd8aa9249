// Panel proxy descriptor: how the monitor reaches a service's web panel (directly over HTTP or
// over peer RPC through a node), stored in etcd under "/varnok_cli_proxy/v2/<service>/<cluster>/
// descriptor" as compact JSON. Decoding is strict; readers also check `validate_for_reader`.
#pragma once

#include <fmt/core.h>

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnok_util {

inline constexpr std::string_view kPanelServiceOps = "ops";
inline constexpr std::string_view kPanelServiceFsS3 = "fs_s3";

struct VarnokCliProxyTransportV2 {
  struct Http {
    std::string base_url;  // absolute URL with scheme
    bool operator==(const Http&) const = default;
  };
  struct P2pRpc {
    std::string node_id;  // cluster member id of the serving node
    bool operator==(const P2pRpc&) const = default;
  };
  std::variant<Http, P2pRpc> kind;
  bool operator==(const VarnokCliProxyTransportV2&) const = default;
};

struct PanelProxyError {
  std::string message;
};

struct VarnokCliProxyDescriptorV2 {
  VarnokCliProxyTransportV2 transport;
  std::vector<std::string> allow_prefixes;
  bool html_inject = false;
  bool operator==(const VarnokCliProxyDescriptorV2&) const = default;

  // {"transport":{"kind":"p2p_rpc","node_id":"n1"},"allow_prefixes":["/"],"html_inject":false}
  std::string to_json() const;
  // Strict: exactly the three members (or an array of the three values in order).
  static std::expected<VarnokCliProxyDescriptorV2, PanelProxyError> from_json(std::string_view json);

  // What every reader requires before forwarding: at least one prefix, each starting with "/",
  // a valid base URL or a non-empty node id.
  std::expected<void, PanelProxyError> validate_for_reader() const;
  // Whether the proxy may forward a request for `path`.
  bool allows_path(std::string_view path) const;
};

std::string varnok_cli_proxy_desc_etcd_key_v2(std::string_view service, std::string_view cluster);
std::string varnok_cli_proxy_desc_etcd_service_prefix_v2(std::string_view service);

// The descriptors the two writers publish.
std::expected<VarnokCliProxyDescriptorV2, PanelProxyError> ops_panel_descriptor(
    std::string_view self_node_id);
std::expected<VarnokCliProxyDescriptorV2, PanelProxyError> fs_s3_panel_descriptor(
    std::string_view public_base_url);

}  // namespace varnok_util

template <>
struct fmt::formatter<varnok_util::PanelProxyError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const varnok_util::PanelProxyError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
