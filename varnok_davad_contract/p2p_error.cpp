#include "varnok_davad_contract/p2p_error.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace varnok_davad_contract::p2p {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto kVariantNames = [] {
  std::array<std::string_view, P2pError::kVariantCount> names{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((names[I] = codec::record_name<std::variant_alternative_t<I, P2pError::Variant>>()), ...);
  }(std::make_index_sequence<P2pError::kVariantCount>{});
  return names;
}();

struct DisplayVisitor {
  std::string operator()(const P2pError::IoError& e) const { return fmt::format("IO error: {}", e.detail); }
  std::string operator()(const P2pError::SerializationError& e) const {
    return fmt::format("Serialization error: {}", e.detail);
  }
  std::string operator()(const P2pError::NoConnectionReady& e) const {
    return fmt::format("No connection ready: {}", e.nodeid);
  }
  std::string operator()(const P2pError::NodeNotFound& e) const { return fmt::format("Node not found: {}", e.node); }
  std::string operator()(const P2pError::NodeNotConnected& e) const {
    return fmt::format("Node not connected: {}", e.node);
  }
  std::string operator()(const P2pError::NodePortNotReady& e) const {
    return fmt::format("Node port not ready: {}", e.node);
  }
  std::string operator()(const P2pError::ConnectionError& e) const {
    return fmt::format("Connection error: from={}, to={}, context={}", e.from, e.to, e.context);
  }
  std::string operator()(const P2pError::InvalidMessage& e) const {
    return fmt::format("Invalid message: {}", e.detail);
  }
  std::string operator()(const P2pError::Timeout& e) const { return fmt::format("Timeout: {}", e.detail); }
  std::string operator()(const P2pError::SendFailed& e) const { return fmt::format("Send failed: {}", e.detail); }
  std::string operator()(const P2pError::Other& e) const { return fmt::format("Other error: {}", e.detail); }
  std::string operator()(const P2pError::StartServerError& e) const {
    return fmt::format("Failed to start server: {}", e.detail);
  }
  std::string operator()(const P2pError::ResponseDowncastError& e) const {
    return fmt::format("Response downcast error: expected_msg_pack_id: {}", e.expected_msg_pack_id);
  }
  std::string operator()(const P2pError::DeserialMsgIdTaskIdFailed& e) const {
    return fmt::format("Failed to deserialize message ID or task ID: {}, context: {}", e.detail, e.context);
  }
  std::string operator()(const P2pError::SystemShutdown&) const { return "System shutdown"; }
  std::string operator()(const P2pError::RPCCallFailed& e) const {
    return fmt::format("RPC call failed (msg_id={}): {}", e.msg_id, e.err);
  }
  std::string operator()(const P2pError::HandshakeError& e) const {
    return fmt::format("Handshake error: from={}, to={}, node_start_time={}", e.from, e.to, e.node_start_time);
  }
  std::string operator()(const P2pError::InvalidRpcTimeout& e) const {
    return fmt::format("Invalid RPC timeout: timeout_ms={}, min_timeout_ms={}, reason={}", e.timeout_ms,
                       e.min_timeout_ms, e.reason);
  }
  std::string operator()(const P2pError::ShmTransportNotStarted&) const {
    return "Shared-memory transport not started";
  }
};

// --- JSON reading --------------------------------------------------------------------------------
//
// The JSON library keeps the last of repeated keys, so repeats are found while parsing: every
// object records its keys, and a repeat in the top-level object or in one of its direct child
// objects is remembered with that child's place (member name, or array index).

struct RepeatTracker {
  struct Frame {
    bool is_object = false;
    std::string place;  // member name or array index under the parent
    std::vector<std::string> keys;
    std::string pending_key;
    std::size_t items = 0;
  };
  std::vector<Frame> stack;
  std::vector<std::string> repeated_top;                             // keys repeated at top level
  std::vector<std::pair<std::string, std::string>> repeated_child;  // (child place, key)

  std::string child_place() {
    if (stack.empty()) return {};
    Frame& parent = stack.back();
    if (parent.is_object) return parent.pending_key;
    return std::to_string(parent.items++);
  }
  bool operator()(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        Frame frame;
        frame.is_object = event == json::parse_event_t::object_start;
        frame.place = child_place();
        stack.push_back(std::move(frame));
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key: {
        Frame& frame = stack.back();
        const auto& key = parsed.get_ref<const std::string&>();
        if (std::find(frame.keys.begin(), frame.keys.end(), key) != frame.keys.end()) {
          if (stack.size() == 1) repeated_top.push_back(key);
          if (stack.size() == 2) repeated_child.emplace_back(frame.place, key);
        } else if (stack.size() <= 2) {
          frame.keys.push_back(key);
        }
        frame.pending_key = key;
        break;
      }
      case json::parse_event_t::value:
        if (!stack.empty() && !stack.back().is_object) ++stack.back().items;
        break;
    }
    return true;
  }
  bool top_repeats(std::string_view key) const {
    return std::find(repeated_top.begin(), repeated_top.end(), key) != repeated_top.end();
  }
  bool child_repeats(std::string_view place, std::string_view key) const {
    return std::any_of(repeated_child.begin(), repeated_child.end(),
                       [&](const auto& p) { return p.first == place && p.second == key; });
  }
};

std::string expected_variants_text() {
  std::string out;
  for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
    if (i != 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", kVariantNames[i]);
  }
  return out;
}

std::expected<void, std::string> read_field(const json& v, std::string_view name, std::string& out) {
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type for field `{}`: expected a string", name));
  out = v.get_ref<const std::string&>();
  return {};
}

template <class U>
  requires std::is_unsigned_v<U>
std::expected<void, std::string> read_field(const json& v, std::string_view name, U& out) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<U>::max()) {
    return std::unexpected(
        fmt::format("invalid value for field `{}`: expected an unsigned {}-bit integer", name, sizeof(U) * 8));
  }
  out = static_cast<U>(v.get<std::uint64_t>());
  return {};
}

std::expected<void, std::string> read_field(const json& v, std::string_view name, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(fmt::format("invalid value for field `{}`: beyond a signed 64-bit integer", name));
    }
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  if (!v.is_number_integer()) {
    return std::unexpected(fmt::format("invalid type for field `{}`: expected a signed 64-bit integer", name));
  }
  out = v.get<std::int64_t>();
  return {};
}

// Reads the content object of variant V; `place` names the content's place for repeat checks.
template <class V>
std::expected<P2pError, std::string> read_content(const json& content, const RepeatTracker& repeats,
                                                  std::string_view place) {
  if (!content.is_object()) {
    return std::unexpected(fmt::format("invalid type for the content of `{}`: expected an object",
                                       codec::record_name<V>()));
  }
  V out{};
  std::string error;
  using Members = boost::describe::describe_members<V, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto d) {
    if (!error.empty()) return;
    if (repeats.child_repeats(place, d.name)) {
      error = fmt::format("duplicate field `{}`", d.name);
      return;
    }
    const auto it = content.find(d.name);
    if (it == content.end()) {
      error = fmt::format("missing field `{}`", d.name);
      return;
    }
    auto res = read_field(*it, d.name, out.*d.pointer);
    if (!res) error = std::move(res.error());
  });
  if (!error.empty()) return std::unexpected(std::move(error));
  return P2pError(std::move(out));
}

std::expected<P2pError, std::string> read_variant(std::string_view name, const json& content,
                                                  const RepeatTracker& repeats, std::string_view place) {
  const auto at = std::find(kVariantNames.begin(), kVariantNames.end(), name);
  if (at == kVariantNames.end()) {
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", name, expected_variants_text()));
  }
  const auto index = static_cast<std::size_t>(at - kVariantNames.begin());
  using Reader = std::expected<P2pError, std::string> (*)(const json&, const RepeatTracker&, std::string_view);
  static constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, sizeof...(I)>{&read_content<std::variant_alternative_t<I, P2pError::Variant>>...};
  }(std::make_index_sequence<P2pError::kVariantCount>{});
  return kReaders[index](content, repeats, place);
}

}  // namespace

std::string_view p2p_error_variant_name(std::size_t index) noexcept {
  return index < kVariantNames.size() ? kVariantNames[index] : std::string_view{};
}

std::string_view P2pError::variant_name() const noexcept { return kVariantNames[value.index()]; }

std::string P2pError::display() const { return std::visit(DisplayVisitor{}, value); }

std::string P2pError::debug() const { return codec::debug_string(value); }

void P2pError::write_json(std::string& out) const {
  ordered_json data = ordered_json::object();
  std::visit(
      [&](const auto& alt) {
        using V = std::decay_t<decltype(alt)>;
        boost::mp11::mp_for_each<boost::describe::describe_members<V, boost::describe::mod_public>>(
            [&](auto d) { data[d.name] = alt.*d.pointer; });
      },
      value);
  ordered_json doc = ordered_json::object();
  doc["type"] = variant_name();
  doc["data"] = std::move(data);
  out += doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string P2pError::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

std::expected<P2pError, std::string> P2pError::from_json(std::string_view text) {
  RepeatTracker repeats;
  json doc = json::parse(text, std::ref(repeats), /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(std::string("not a single well-formed JSON value"));

  if (doc.is_array()) {
    if (doc.size() != 2 || !doc[0].is_string()) {
      return std::unexpected(std::string("expected an array of variant name and content"));
    }
    return read_variant(doc[0].get_ref<const std::string&>(), doc[1], repeats, "1");
  }
  if (!doc.is_object()) return std::unexpected(std::string("expected an object with `type` and `data`"));
  for (const char* key : {"type", "data"}) {
    if (repeats.top_repeats(key)) return std::unexpected(fmt::format("duplicate field `{}`", key));
    if (!doc.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
  }
  const json& type = doc["type"];
  if (!type.is_string()) return std::unexpected(std::string("invalid type for field `type`: expected a string"));
  return read_variant(type.get_ref<const std::string&>(), doc["data"], repeats, "data");
}

std::optional<P2pError> P2pError::from_code_and_json(std::int32_t code, std::string_view json_text) {
  auto read = from_json(json_text);
  if (!read || read->code() != code) return std::nullopt;
  return std::move(*read);
}

}  // namespace varnok_davad_contract::p2p
