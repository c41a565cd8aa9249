// The routing records of the communication library, each defined once: the run of a peer
// (`PeerGen`), the per-peer view, relay capability reports and the routing snapshot itself come
// from the message contract (the module side reads the same records); the lane of one hop, a relay
// route and the relay capability answer are added here.
#pragma once

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/tier_snapshot.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace communication_core {

using PeerGen = varnok_davad_contract::p2p::surface::PeerGen;
using ShareGroupOwnerRef = varnok_davad_contract::p2p::surface::ShareGroupOwnerRef;
using TierPeerView = varnok_davad_contract::p2p::surface::TierPeerView;
using RelayCapsSnapshot = varnok_davad_contract::p2p::surface::RelayCapsSnapshot;
// Immutable once published; a copy is a deep copy.
using TierSnapshot = varnok_davad_contract::p2p::surface::TierSnapshot;

// The transport that carries one hop; an absent optional lane is the third state.
enum class P2pLane : uint8_t { IntraMachine = 0, Direct = 1 };
std::string_view lane_name(P2pLane lane);

// A relay path as the route query reports it: its first relay and how many relays it has (>= 1).
struct RelayRoute {
  PeerGen first_relay;
  uint8_t relays = 0;
  bool operator==(const RelayRoute&) const = default;
};

// The answer to a relay capability query (message 7004); each element reads as the wire form of a
// run (id, then the 64-bit start time).
struct RelayCapsQueryResp {
  std::vector<PeerGen> reachable_targets;
  std::vector<PeerGen> deliverable_targets;
  bool operator==(const RelayCapsQueryResp&) const = default;
};
VARNOK_RECORD(RelayCapsQueryResp, (reachable_targets, deliverable_targets))

}  // namespace communication_core

template <>
struct std::hash<varnok_davad_contract::p2p::surface::PeerGen> {
  size_t operator()(const varnok_davad_contract::p2p::surface::PeerGen& g) const noexcept {
    size_t h = std::hash<std::string_view>{}(g.peer_id);
    return h ^ (std::hash<int64_t>{}(g.node_start_time) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// Debug form: PeerGen { peer_id: "a", node_start_time: 1 }.
template <>
struct fmt::formatter<varnok_davad_contract::p2p::surface::PeerGen>
    : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const varnok_davad_contract::p2p::surface::PeerGen& g, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(varnok_davad_contract::codec::debug_string(g),
                                                    ctx);
  }
};

template <>
struct fmt::formatter<communication_core::P2pLane> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(communication_core::P2pLane lane, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(communication_core::lane_name(lane), ctx);
  }
};
