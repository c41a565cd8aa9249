// The peer hello that both ends of a TCP connection exchange, its validation rules with their
// reject reasons, and the rejection warning.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varnok_davad_contract/codec.h"

namespace communication_core::p2p {

inline constexpr uint32_t kP2pHelloWireVersion = 1;
inline constexpr size_t kMaxEncodedHelloLen = 65536;
inline constexpr std::string_view kUnknownCommitId = "unknown";

struct P2pHello {
  uint32_t wire_version = kP2pHelloWireVersion;
  std::string from;
  uint64_t start_time = 0;
  std::string commit_id;
  uint32_t pid = 0;
  std::optional<std::string> hostname;
  std::vector<std::string> ip_list;

  bool operator==(const P2pHello&) const = default;
};
VARNOK_RECORD(P2pHello, (wire_version, from, start_time, commit_id, pid, hostname, ip_list))

// Compact binary encoding of the hello (fields in declaration order).
std::vector<std::byte> encode_p2p_hello(const P2pHello& hello);
std::expected<P2pHello, std::string> decode_p2p_hello(std::span<const std::byte> bytes);

namespace reject {
struct MissingField { std::string field; };
VARNOK_RECORD(MissingField, (field))
struct InvalidField { std::string field; std::string detail; };
VARNOK_RECORD(InvalidField, (field, detail))
struct WireVersionMismatch { uint32_t expected; uint32_t got; };
VARNOK_RECORD(WireVersionMismatch, (expected, got))
struct SelfConnection {};
VARNOK_RECORD(SelfConnection, ())
struct PeerNotInClusterOrStartTimeMismatch { std::string peer_id; uint64_t peer_start_time; };
VARNOK_RECORD(PeerNotInClusterOrStartTimeMismatch, (peer_id, peer_start_time))
struct UnexpectedPeer {
  std::string expected_peer_id;
  uint64_t expected_start_time;
  std::string got_peer_id;
  uint64_t got_start_time;
};
VARNOK_RECORD(UnexpectedPeer, (expected_peer_id, expected_start_time, got_peer_id, got_start_time))
struct LocalCommitIdUnknown {};
VARNOK_RECORD(LocalCommitIdUnknown, ())
struct RemoteCommitIdUnknown {};
VARNOK_RECORD(RemoteCommitIdUnknown, ())
struct CommitIdMismatch { std::string local; std::string remote; };
VARNOK_RECORD(CommitIdMismatch, (local, remote))
struct TransportHandshakeError { std::string detail; };
VARNOK_RECORD(TransportHandshakeError, (detail))
}  // namespace reject

// Variant order is the reason's number.
using P2pHandshakeRejectReason =
    std::variant<reject::MissingField, reject::InvalidField, reject::WireVersionMismatch,
                 reject::SelfConnection, reject::PeerNotInClusterOrStartTimeMismatch,
                 reject::UnexpectedPeer, reject::LocalCommitIdUnknown,
                 reject::RemoteCommitIdUnknown, reject::CommitIdMismatch,
                 reject::TransportHandshakeError>;

// Debug form, e.g. `CommitIdMismatch { local: "a", remote: "b" }`.
std::string debug_string(const P2pHandshakeRejectReason& reason);

// The generation the caller means to reach: `peer_id` with a start time of at least the floor.
struct ExpectedPeer {
  std::string peer_id;
  uint64_t start_time_floor = 0;
};

// Whether (node id, start time) is a member generation the node knows (the node core's check).
using KnownGenerationFn = std::function<bool(std::string_view peer_id, uint64_t start_time)>;

bool remote_matches_expected_peer_generation_floor(const P2pHello& remote,
                                                   const ExpectedPeer& expected);

// The first rule that applies decides; success means accepted.
std::expected<void, P2pHandshakeRejectReason> validate_p2p_hello(
    const P2pHello& local, const P2pHello& remote, const std::optional<ExpectedPeer>& expected,
    const KnownGenerationFn& known_generation);

enum class HandshakeDirection : uint8_t { Incoming, Outgoing };

// One warning "P2P handshake rejected" with the fields of both hellos.
void warn_p2p_handshake_reject(std::string_view transport, HandshakeDirection direction,
                               std::string_view peer_sock, const P2pHello& local,
                               const P2pHello* remote, const P2pHandshakeRejectReason& reason);

}  // namespace communication_core::p2p

template <>
struct fmt::formatter<communication_core::p2p::P2pHandshakeRejectReason>
    : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const communication_core::p2p::P2pHandshakeRejectReason& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(communication_core::p2p::debug_string(r), ctx);
  }
};
