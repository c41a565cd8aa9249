// Transfer-link states over the peer transports as both sides of the C interface name them, and
// their text form as stored in etcd ("p2p", "p2p+tcp", "p2p+relay", ...).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "varnok_davad_contract/codec.h"

namespace varnok_davad_contract::transfer_link {

enum class TransferLinkP2pState : std::uint32_t { Unknown = 0, Direct = 1, Relay = 2 };
BOOST_DESCRIBE_ENUM(TransferLinkP2pState, Unknown, Direct, Relay)

// The transport of a direct link. `Ice` is the shared-memory lane's stored token.
enum class P2pTransportKind : std::uint32_t { Ice = 0, Tcp = 1, Websocket = 2, Quic = 3, Tquic = 4 };
BOOST_DESCRIBE_ENUM(P2pTransportKind, Ice, Tcp, Websocket, Quic, Tquic)

// "ice", "tcp", "websocket", "quic" or "tquic".
std::string_view transport_token(P2pTransportKind kind);

// A link over the peer transports; only a direct link carries a transport.
struct P2pLinkValue {
  TransferLinkP2pState state = TransferLinkP2pState::Unknown;
  std::optional<P2pTransportKind> transport;
  bool operator==(const P2pLinkValue&) const = default;
};

// "p2p" with at most one of "relay" or a transport token (the last one counts), joined with "+"
// in any order, ASCII blanks around tokens and empty tokens ignored; blank text is Unknown. The
// error, meant for logs, names the offending token or the whole value.
std::expected<P2pLinkValue, std::string> parse_p2p_link_value(std::string_view text);
// "" for Unknown, "p2p" or "p2p+<transport>" for Direct, "p2p+relay" for Relay.
std::string p2p_link_value_text(const P2pLinkValue& value);

}  // namespace varnok_davad_contract::transfer_link
