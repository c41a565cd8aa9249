// PeerGen (one process generation of a peer: node id and start time) and P2pLane (which transport
// carries a hop), the identity records that transports, handshakes and the tier manager compare.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace communication_core::p2p {

struct PeerGen {
  std::string peer_id;
  uint64_t node_start_time = 0;

  bool operator==(const PeerGen&) const = default;
  auto operator<=>(const PeerGen&) const = default;  // by peer_id, then node_start_time
};

enum class P2pLane : uint8_t { IntraMachine = 0, Direct = 1 };

inline std::string_view to_string(P2pLane lane) {
  return lane == P2pLane::IntraMachine ? "IntraMachine" : "Direct";
}

}  // namespace communication_core::p2p

template <>
struct std::hash<communication_core::p2p::PeerGen> {
  size_t operator()(const communication_core::p2p::PeerGen& g) const noexcept {
    size_t h = std::hash<std::string_view>{}(g.peer_id);
    return h ^ (std::hash<uint64_t>{}(g.node_start_time) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

template <>
struct fmt::formatter<communication_core::p2p::PeerGen> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const communication_core::p2p::PeerGen& g, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "PeerGen {{ peer_id: \"{}\", node_start_time: {} }}", g.peer_id,
                          g.node_start_time);
  }
};

template <>
struct fmt::formatter<communication_core::p2p::P2pLane> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(communication_core::p2p::P2pLane lane, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(communication_core::p2p::to_string(lane), ctx);
  }
};
