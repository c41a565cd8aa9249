#include "communication_core/transfer/transfer_link_record.h"

#include <array>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "communication_core/transfer/transfer_log.h"
#include "varnok_davad_contract/membership/text_util.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/text.h"

namespace communication_core::transfer {

TransferLinkTeState::TransferLinkTeState(uint8_t code) : code_(code) {
  if (code > kMaxCode) varnok_framework::panic(fmt::format("transfer link te code {} above 7", code));
}

std::optional<TransferLinkTeState> TransferLinkTeState::from_code(uint8_t code) {
  if (code > kMaxCode) return std::nullopt;
  return TransferLinkTeState(code);
}

std::optional<TransferLinkTeState> TransferLinkTeState::from_contract_state(uint8_t state) {
  static constexpr std::array<uint8_t, 4> kCodes = {0, 3, 4, 7};
  if (state >= kCodes.size()) return std::nullopt;
  return TransferLinkTeState(kCodes[state]);
}

std::string to_etcd_p2p_value(const TransferLinkRecord& record) {
  return varnok_davad_contract::transfer_link::p2p_link_value_text({.state = record.p2p.tag, .transport = record.p2p.transport});
}

std::string to_etcd_te_value(const TransferLinkRecord& record) {
  const uint8_t code = record.te.code();
  if (code == 0) return {};
  if (code <= 3) return "closed";
  if (code == 4) return "p2p_mode";
  return "closed+fallback";
}

std::expected<TransferLinkP2pState, std::string> parse_etcd_p2p_value(std::string_view text) {
  auto parsed = varnok_davad_contract::transfer_link::parse_p2p_link_value(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return TransferLinkP2pState{.tag = parsed->state, .transport = parsed->transport};
}

std::expected<std::pair<std::string, std::string>, std::string> parse_transfer_link_p2p_key(
    std::string_view prefix, std::string_view key) {
  if (auto bad = varnok_framework::first_invalid_utf8(key)) {
    return std::unexpected(varnok_framework::utf8_fault_text(*bad));
  }
  const std::string start = fmt::format("{}/", prefix);
  if (!key.starts_with(start)) return std::unexpected(fmt::format("key is outside prefix {}", start));
  const std::string_view rest = key.substr(start.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size() ||
      rest.find('/', slash + 1) != std::string_view::npos) {
    return std::unexpected(fmt::format("invalid transfer_link p2p key shape: {}", key));
  }
  return std::pair{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

std::string transfer_link_key(std::string_view prefix, std::string_view from, std::string_view to) {
  return fmt::format("{}/{}/{}", prefix, from, to);
}

std::string transfer_link_p2p_prefix(std::string_view cluster_name) {
  return fmt::format("/{}/transfer_link/p2p", cluster_name);
}

std::string transfer_link_te_prefix(std::string_view cluster_name) {
  return fmt::format("/{}/transfer_link/te", cluster_name);
}

std::optional<uint64_t> transfer_backend_epoch_from_metadata(
    const std::map<std::string, std::string>& metadata) {
  const auto it = metadata.find(std::string(kTransferBackendEpochKey));
  if (it == metadata.end()) return std::nullopt;
  auto parsed = varnok_davad_contract::text_util::parse_unsigned<uint64_t>(it->second);
  if (!parsed) {
    VARNOK_EVENT(Level::Warn, kTransferLogTarget,
                 VARNOK_FIELDS(kv("key", kTransferBackendEpochKey), kv("value", it->second),
                               kv("err", parsed.error())),
                 "invalid transfer backend epoch in member metadata");
    return std::nullopt;
  }
  return *parsed;
}

std::string transfer_ready_info_to_json(const TransferReadyInfo& info) {
  return fmt::format(R"({{"node_start_time":{},"backend_epoch":{},"ready_ts_micros":{}}})",
                     info.node_start_time, info.backend_epoch, info.ready_ts_micros);
}

namespace {

template <class T>
std::expected<T, std::string> json_integer(const nlohmann::json& v, std::string_view field) {
  const auto invalid = [&] {
    return std::unexpected(fmt::format("invalid value for field `{}`: {}", field, v.dump()));
  };
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return invalid();
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return invalid();
    }
    return static_cast<T>(i);
  }
  return invalid();
}

}  // namespace

std::expected<TransferReadyInfo, std::string> transfer_ready_info_from_json(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kFields = {"node_start_time", "backend_epoch",
                                                              "ready_ts_micros"};
  // The parser keeps the last of repeated keys, so repeats are caught while parsing.
  std::optional<std::string> repeated;
  std::array<bool, 3> seen{};
  nlohmann::json::parser_callback_t watch_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                     nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
      const auto& name = parsed.get_ref<const std::string&>();
      for (size_t i = 0; i < kFields.size(); ++i) {
        if (kFields[i] == name) {
          if (seen[i] && !repeated) repeated = name;
          seen[i] = true;
        }
      }
    }
    return true;
  };
  const nlohmann::json doc = nlohmann::json::parse(text, watch_keys, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  if (repeated) return std::unexpected(fmt::format("duplicate field `{}`", *repeated));

  std::array<const nlohmann::json*, 3> values{};
  if (doc.is_array()) {
    if (doc.size() != 3) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct TransferReadyInfo with 3 elements", doc.size()));
    }
    for (size_t i = 0; i < 3; ++i) values[i] = &doc[i];
  } else if (doc.is_object()) {
    for (size_t i = 0; i < 3; ++i) {
      const auto it = doc.find(std::string(kFields[i]));
      if (it == doc.end()) return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
      values[i] = &*it;
    }
  } else {
    return std::unexpected(std::string("invalid type, expected struct TransferReadyInfo"));
  }
  TransferReadyInfo info;
  auto start = json_integer<int64_t>(*values[0], kFields[0]);
  if (!start) return std::unexpected(start.error());
  auto epoch = json_integer<uint64_t>(*values[1], kFields[1]);
  if (!epoch) return std::unexpected(epoch.error());
  auto ready = json_integer<int64_t>(*values[2], kFields[2]);
  if (!ready) return std::unexpected(ready.error());
  info.node_start_time = *start;
  info.backend_epoch = *epoch;
  info.ready_ts_micros = *ready;
  return info;
}

}  // namespace communication_core::transfer

namespace varnok_davad_contract::codec {

using communication_core::transfer::kNoTransportByte;
using communication_core::transfer::P2pTransportKind;
using communication_core::transfer::TransferLinkP2pTag;
using communication_core::transfer::TransferLinkRecord;
using communication_core::transfer::TransferLinkTeState;

void Codec<TransferLinkRecord>::encode(Writer& w, const TransferLinkRecord& r) {
  const uint8_t transport = r.p2p.transport ? static_cast<uint8_t>(*r.p2p.transport)
                                            : kNoTransportByte;
  w.put_le(static_cast<uint8_t>(r.p2p.tag));
  w.put_le(transport);
  w.put_le(r.te.code());
}

bool Codec<TransferLinkRecord>::decode(Reader& r, TransferLinkRecord& out) {
  uint8_t tag = 0, transport = 0, te = 0;
  if (!r.get_le(tag) || !r.get_le(transport) || !r.get_le(te)) return false;
  if (tag > static_cast<uint8_t>(TransferLinkP2pTag::Relay) || transport > kNoTransportByte ||
      te > TransferLinkTeState::kMaxCode) {
    return r.fail(DecodeError::Kind::BadEnumIndex);
  }
  // Only a direct link names a transport.
  const bool direct = tag == static_cast<uint8_t>(TransferLinkP2pTag::Direct);
  if (!direct && transport != kNoTransportByte) return r.fail(DecodeError::Kind::BadEnumIndex);
  out.p2p.tag = static_cast<TransferLinkP2pTag>(tag);
  out.p2p.transport = transport == kNoTransportByte
                          ? std::nullopt
                          : std::optional(static_cast<P2pTransportKind>(transport));
  out.te = TransferLinkTeState(te);
  return true;
}

void Codec<TransferLinkRecord>::print(std::string& out, const TransferLinkRecord& r) {
  out += fmt::format("{}", r);
}

}  // namespace varnok_davad_contract::codec

auto fmt::formatter<communication_core::transfer::TransferLinkRecord>::format(
    const communication_core::transfer::TransferLinkRecord& r, fmt::format_context& ctx) const
    -> fmt::format_context::iterator {
  using communication_core::transfer::TransferLinkP2pTag;
  static constexpr std::array<std::string_view, 3> kTags = {"Unknown", "Direct", "Relay"};
  const std::string_view transport =
      r.p2p.transport ? communication_core::transfer::transport_token(*r.p2p.transport) : "none";
  return fmt::format_to(ctx.out(), "TransferLinkRecord {{ p2p: {}, transport: {}, te: {} }}",
                        kTags.at(static_cast<size_t>(r.p2p.tag)), transport, r.te.code());
}
