#include "varnok_util/panel_proxy_descriptor.h"

#include "varnok_framework/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace varnok_util {

using varnok_framework::trim;

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::unexpected<PanelProxyError> fail(std::string message) {
  return std::unexpected(PanelProxyError{std::move(message)});
}

std::string_view json_type(const Json& j) { return j.type_name(); }

std::expected<std::string, PanelProxyError> string_member(const Json& j, std::string_view what) {
  if (!j.is_string()) {
    return fail(fmt::format("invalid type: {}, expected a string for `{}`", json_type(j), what));
  }
  return j.get<std::string>();
}

std::expected<VarnokCliProxyTransportV2, PanelProxyError> decode_transport(const Json& j) {
  if (!j.is_object()) {
    return fail(fmt::format("invalid type: {}, expected an object for `transport`", json_type(j)));
  }
  const auto kind_it = j.find("kind");
  if (kind_it == j.end()) return fail("missing field `kind`");
  auto kind = string_member(*kind_it, "kind");
  if (!kind) return std::unexpected(kind.error());
  const bool http = *kind == "http";
  if (!http && *kind != "p2p_rpc") {
    return fail(fmt::format("unknown variant `{}`, expected `http` or `p2p_rpc`", *kind));
  }
  const std::string_view member = http ? "base_url" : "node_id";
  for (const auto& [key, value] : j.items()) {
    if (key != "kind" && key != member) {
      return fail(fmt::format("unknown field `{}`, expected `{}`", key, member));
    }
  }
  const auto it = j.find(member);
  if (it == j.end()) return fail(fmt::format("missing field `{}`", member));
  auto text = string_member(*it, member);
  if (!text) return std::unexpected(text.error());
  if (http) return VarnokCliProxyTransportV2{VarnokCliProxyTransportV2::Http{std::move(*text)}};
  return VarnokCliProxyTransportV2{VarnokCliProxyTransportV2::P2pRpc{std::move(*text)}};
}

std::expected<VarnokCliProxyDescriptorV2, PanelProxyError> decode_fields(const Json& transport,
                                                                         const Json& prefixes,
                                                                         const Json& html_inject) {
  VarnokCliProxyDescriptorV2 out;
  auto t = decode_transport(transport);
  if (!t) return std::unexpected(t.error());
  out.transport = std::move(*t);
  if (!prefixes.is_array()) {
    return fail(fmt::format("invalid type: {}, expected an array for `allow_prefixes`",
                            json_type(prefixes)));
  }
  for (const Json& p : prefixes) {
    auto text = string_member(p, "allow_prefixes");
    if (!text) return std::unexpected(text.error());
    out.allow_prefixes.push_back(std::move(*text));
  }
  if (!html_inject.is_boolean()) {
    return fail(fmt::format("invalid type: {}, expected a boolean for `html_inject`",
                            json_type(html_inject)));
  }
  out.html_inject = html_inject.get<bool>();
  return out;
}

constexpr std::string_view kMembers[] = {"transport", "allow_prefixes", "html_inject"};

// scheme "://" authority, with no white space anywhere.
bool is_valid_url(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string_view scheme = url.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (const char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return false;
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string VarnokCliProxyDescriptorV2::to_json() const {
  OrderedJson t = OrderedJson::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, VarnokCliProxyTransportV2::Http>) {
          t["kind"] = "http";
          t["base_url"] = v.base_url;
        } else {
          t["kind"] = "p2p_rpc";
          t["node_id"] = v.node_id;
        }
      },
      transport.kind);
  OrderedJson j = OrderedJson::object();
  j["transport"] = std::move(t);
  j["allow_prefixes"] = allow_prefixes;
  j["html_inject"] = html_inject;
  return j.dump();
}

std::expected<VarnokCliProxyDescriptorV2, PanelProxyError> VarnokCliProxyDescriptorV2::from_json(
    std::string_view json) {
  Json j = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("invalid JSON");
  if (j.is_array()) {
    if (j.size() != 3) {
      return fail(fmt::format("invalid length {}, expected an array of 3 elements", j.size()));
    }
    return decode_fields(j[0], j[1], j[2]);
  }
  if (!j.is_object()) {
    return fail(fmt::format("invalid type: {}, expected a descriptor object", json_type(j)));
  }
  for (const auto& [key, value] : j.items()) {
    if (std::find(std::begin(kMembers), std::end(kMembers), key) == std::end(kMembers)) {
      return fail(fmt::format(
          "unknown field `{}`, expected one of `transport`, `allow_prefixes`, `html_inject`", key));
    }
  }
  for (const std::string_view member : kMembers) {
    if (!j.contains(member)) return fail(fmt::format("missing field `{}`", member));
  }
  return decode_fields(j["transport"], j["allow_prefixes"], j["html_inject"]);
}

std::expected<void, PanelProxyError> VarnokCliProxyDescriptorV2::validate_for_reader() const {
  if (allow_prefixes.empty()) return fail("allow_prefixes must not be empty");
  for (const std::string& p : allow_prefixes) {
    if (!p.starts_with('/')) return fail(fmt::format("allow_prefixes entry must start with '/': {}", p));
  }
  if (const auto* http = std::get_if<VarnokCliProxyTransportV2::Http>(&transport.kind)) {
    if (!is_valid_url(http->base_url)) return fail(fmt::format("invalid base_url: {}", http->base_url));
  } else if (std::get<VarnokCliProxyTransportV2::P2pRpc>(transport.kind).node_id.empty()) {
    return fail("node_id must not be empty");
  }
  return {};
}

bool VarnokCliProxyDescriptorV2::allows_path(std::string_view path) const {
  for (const std::string& p : allow_prefixes) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

std::string varnok_cli_proxy_desc_etcd_key_v2(std::string_view service, std::string_view cluster) {
  return fmt::format("/varnok_cli_proxy/v2/{}/{}/descriptor", service, cluster);
}

std::string varnok_cli_proxy_desc_etcd_service_prefix_v2(std::string_view service) {
  return fmt::format("/varnok_cli_proxy/v2/{}/", service);
}

std::expected<VarnokCliProxyDescriptorV2, PanelProxyError> ops_panel_descriptor(
    std::string_view self_node_id) {
  if (trim(self_node_id).empty()) {
    return fail("invalid self node_id (empty) when publishing panel proxy descriptor");
  }
  return VarnokCliProxyDescriptorV2{
      VarnokCliProxyTransportV2{VarnokCliProxyTransportV2::P2pRpc{std::string(self_node_id)}},
      {"/"}, false};
}

std::expected<VarnokCliProxyDescriptorV2, PanelProxyError> fs_s3_panel_descriptor(
    std::string_view public_base_url) {
  if (public_base_url.find("://") == std::string_view::npos) {
    return fail(fmt::format("invalid fs panel public_base_url (must include scheme): {}",
                            public_base_url));
  }
  std::string_view base = public_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return VarnokCliProxyDescriptorV2{
      VarnokCliProxyTransportV2{VarnokCliProxyTransportV2::Http{fmt::format("{}/fs_s3", base)}},
      {"/"}, false};
}

}  // namespace varnok_util
