#include "varnok_davad_contract/transfer_link.h"

#include <array>

#include <fmt/format.h>

#include "varnok_framework/text.h"

namespace varnok_davad_contract::transfer_link {

namespace {

constexpr std::array<P2pTransportKind, 5> kTransports = {P2pTransportKind::Ice, P2pTransportKind::Tcp,
                                                         P2pTransportKind::Websocket, P2pTransportKind::Quic,
                                                         P2pTransportKind::Tquic};

std::optional<P2pTransportKind> transport_from_token(std::string_view token) {
  for (const P2pTransportKind kind : kTransports) {
    if (transport_token(kind) == token) return kind;
  }
  return std::nullopt;
}

}  // namespace

std::string_view transport_token(P2pTransportKind kind) {
  switch (kind) {
    case P2pTransportKind::Ice: return "ice";
    case P2pTransportKind::Tcp: return "tcp";
    case P2pTransportKind::Websocket: return "websocket";
    case P2pTransportKind::Quic: return "quic";
    case P2pTransportKind::Tquic: return "tquic";
  }
  return "unknown";
}

std::expected<P2pLinkValue, std::string> parse_p2p_link_value(std::string_view text) {
  const std::string_view trimmed = varnok_framework::trim(text);
  if (trimmed.empty()) return P2pLinkValue{};
  bool p2p = false;
  bool relay = false;
  std::optional<P2pTransportKind> transport;
  std::size_t pos = 0;
  while (pos <= trimmed.size()) {
    const std::size_t plus = trimmed.find('+', pos);
    const std::size_t end = plus == std::string_view::npos ? trimmed.size() : plus;
    const std::string_view piece = varnok_framework::trim(trimmed.substr(pos, end - pos));
    pos = end + 1;
    if (piece.empty()) continue;
    if (piece == "p2p") {
      p2p = true;
    } else if (piece == "relay") {
      relay = true;
    } else if (auto kind = transport_from_token(piece)) {
      transport = kind;
    } else {
      return std::unexpected(fmt::format("unknown transfer_link p2p token: {}", piece));
    }
  }
  if (!p2p) return std::unexpected(fmt::format("invalid transfer_link p2p value without 'p2p' marker: {}", text));
  if (relay && transport) {
    return std::unexpected(
        fmt::format("invalid transfer_link p2p value with both relay and transport markers: {}", text));
  }
  if (relay) return P2pLinkValue{.state = TransferLinkP2pState::Relay, .transport = std::nullopt};
  return P2pLinkValue{.state = TransferLinkP2pState::Direct, .transport = transport};
}

std::string p2p_link_value_text(const P2pLinkValue& value) {
  switch (value.state) {
    case TransferLinkP2pState::Unknown:
      return {};
    case TransferLinkP2pState::Direct:
      if (value.transport) return fmt::format("p2p+{}", transport_token(*value.transport));
      return "p2p";
    case TransferLinkP2pState::Relay:
      return "p2p+relay";
  }
  return {};
}

}  // namespace varnok_davad_contract::transfer_link
