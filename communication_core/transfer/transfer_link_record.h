// Transfer-link records: how a member reaches each peer, over the peer transports (p2p) and the
// transfer engine (te), as stored in etcd under "/{cluster}/transfer_link/p2p" and ".../te" with
// the key "{prefix}/{from}/{to}". Value texts, their parser, the key parser, the transfer
// readiness record and the reading of a member's transfer backend epoch. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/transfer_link.h"

namespace communication_core::transfer {

using TransferLinkP2pTag = varnok_davad_contract::transfer_link::TransferLinkP2pState;
using varnok_davad_contract::transfer_link::P2pTransportKind;
using varnok_davad_contract::transfer_link::transport_token;
// The transport byte of a record without a transport.
inline constexpr uint8_t kNoTransportByte = 5;

// How the reporting member reaches the peer over the peer transports. Only a direct link carries
// a transport.
struct TransferLinkP2pState {
  TransferLinkP2pTag tag = TransferLinkP2pTag::Unknown;
  std::optional<P2pTransportKind> transport;

  static TransferLinkP2pState unknown() { return {}; }
  static TransferLinkP2pState direct(std::optional<P2pTransportKind> via = std::nullopt) {
    return {TransferLinkP2pTag::Direct, via};
  }
  static TransferLinkP2pState relay() { return {TransferLinkP2pTag::Relay, std::nullopt}; }
  bool operator==(const TransferLinkP2pState&) const = default;
};

// State of the transfer-engine link, codes 0 to 7. The engine tells the codes apart; the stored
// text groups them: 0 "", 1-3 "closed", 4 "p2p_mode", 5-7 "closed+fallback".
class TransferLinkTeState {
 public:
  static constexpr uint8_t kMaxCode = 7;
  constexpr TransferLinkTeState() = default;
  // Panics when `code` is above 7.
  explicit TransferLinkTeState(uint8_t code);
  static std::optional<TransferLinkTeState> from_code(uint8_t code);
  // The message contract's four states (0 none, 1 closed, 2 p2p mode, 3 closed with fallback).
  static std::optional<TransferLinkTeState> from_contract_state(uint8_t state);
  constexpr uint8_t code() const { return code_; }
  bool operator==(const TransferLinkTeState&) const = default;

 private:
  uint8_t code_ = 0;
};

// One link report. Encoded as three bytes: p2p tag, transport (5 when none), te code.
struct TransferLinkRecord {
  TransferLinkP2pState p2p;
  TransferLinkTeState te;
  bool operator==(const TransferLinkRecord&) const = default;
};

// Which prefix a write lands under.
enum class TransferLinkKeyKind : uint8_t { P2p = 0, Te = 1 };

std::string to_etcd_p2p_value(const TransferLinkRecord& record);
std::string to_etcd_te_value(const TransferLinkRecord& record);
// The error is a message meant for logs.
std::expected<TransferLinkP2pState, std::string> parse_etcd_p2p_value(std::string_view text);

// "{prefix}/{from}/{to}" split into (from, to); `key` is the raw key as etcd returns it.
std::expected<std::pair<std::string, std::string>, std::string> parse_transfer_link_p2p_key(
    std::string_view prefix, std::string_view key);
// The key of a record of `from` about `to`.
std::string transfer_link_key(std::string_view prefix, std::string_view from, std::string_view to);

// The prefixes of a cluster: "/{cluster}/transfer_link/p2p" and "/{cluster}/transfer_link/te".
std::string transfer_link_p2p_prefix(std::string_view cluster_name);
std::string transfer_link_te_prefix(std::string_view cluster_name);

inline constexpr std::string_view kTransferBackendEpochKey = "transfer_backend_epoch";

// The member's transfer backend epoch from its metadata; none when absent, and none with a
// warning when the text is not an unsigned decimal ("+" allowed, nothing else).
std::optional<uint64_t> transfer_backend_epoch_from_metadata(
    const std::map<std::string, std::string>& metadata);

// The transfer readiness a member publishes.
struct TransferReadyInfo {
  int64_t node_start_time = 0;
  uint64_t backend_epoch = 0;
  int64_t ready_ts_micros = 0;
  bool operator==(const TransferReadyInfo&) const = default;
};
VARNOK_RECORD(TransferReadyInfo, (node_start_time, backend_epoch, ready_ts_micros))

// {"node_start_time":..,"backend_epoch":..,"ready_ts_micros":..} without white space.
std::string transfer_ready_info_to_json(const TransferReadyInfo& info);
// Accepts the keys in any order (unknown keys ignored, repeats refused) or a three-element array
// in field order.
std::expected<TransferReadyInfo, std::string> transfer_ready_info_from_json(std::string_view text);

}  // namespace communication_core::transfer

// Compact encoding of a link record: three bytes, p2p tag, transport (5 = none), te code.
template <>
struct varnok_davad_contract::codec::Codec<communication_core::transfer::TransferLinkRecord> {
  using Record = communication_core::transfer::TransferLinkRecord;
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = 3;
  static std::size_t size(const Record&) { return 3; }
  static void encode(Writer& w, const Record& r);
  static bool decode(Reader& r, Record& out);
  static void print(std::string& out, const Record& r);
};

template <>
struct fmt::formatter<communication_core::transfer::TransferLinkRecord>
    : fmt::formatter<std::string_view> {
  auto format(const communication_core::transfer::TransferLinkRecord& r,
              fmt::format_context& ctx) const -> fmt::format_context::iterator;
};
