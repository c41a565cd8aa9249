// Route queries over one routing snapshot: the identity rule, the lane for a hop, relay membership,
// share groups, the relay path search and the relay capability answer. All are pure functions of
// one immutable snapshot and take no lock; the per-peer readiness queries are members of the
// snapshot record itself.
#pragma once

#include "communication_core/p2p/tier_snapshot/tier_records.h"
#include "varnok_davad_contract/p2p_error.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace communication_core {

using P2pError = varnok_davad_contract::p2p::P2pError;

// Largest number of relays a route may pass; the budget every caller uses.
inline constexpr uint8_t kMaxRelayHops = 6;

// Milliseconds since a process-wide monotonic instant fixed at the first call.
uint64_t now_ms();

// The snapshot records exactly this run of the peer.
bool verify_peer_gen_is_current(const TierSnapshot& s, const PeerGen& g);
// IntraMachine when effective, else Direct when ready, else NoConnectionReady naming the peer.
std::expected<P2pLane, P2pError> lane_for_hop_send(const TierSnapshot& s, const PeerGen& g);
bool is_current_relay_member(const TierSnapshot& s, const PeerGen& g);
// Looked up by id only (no run check).
std::optional<std::string> share_group_owner_id(const TierSnapshot& s, std::string_view peer_id);
bool same_share_group(const TierSnapshot& s, std::string_view a, std::string_view b);

// Relay topology: this node's neighbours are its ready peers, every other node's those it
// publishes in the transfer-link graph. Ascending, without duplicates.
std::vector<std::string> direct_neighbor_ids(const TierSnapshot& s, const PeerGen& node);
// Index of the first present owner equal to the candidate's owner; owners.size() when none.
size_t relay_group_rank(const TierSnapshot& s, const PeerGen& candidate,
                        std::span<const std::optional<ShareGroupOwnerRef>> owners);
// The relay neighbours of `node` worth trying toward `target`, best first.
std::vector<PeerGen> sorted_relay_neighbors(const TierSnapshot& s, const PeerGen& node,
                                            const PeerGen& target, bool first_hop,
                                            bool from_self);
// Breadth-first shortest chain of relays (at most `budget`) from `from` to a relay that reaches
// `target` directly; never empty when present.
std::optional<std::vector<PeerGen>> find_relay_path_from(const TierSnapshot& s,
                                                         const PeerGen& from,
                                                         const PeerGen& target, uint8_t budget,
                                                         bool from_self);
std::optional<RelayRoute> pick_relay_route(const TierSnapshot& s, const PeerGen& target,
                                           uint8_t budget);
std::optional<PeerGen> pick_next_relay_hop(const TierSnapshot& s, const PeerGen& from,
                                           const PeerGen& target, uint8_t budget);

// What this node answers to a relay capability query: the runs it reaches over a ready lane, plus
// what its own ready relays reported deliverable within `max_age`.
RelayCapsQueryResp build_relay_caps_response_from_snapshot(const TierSnapshot& s,
                                                           std::chrono::nanoseconds max_age);

}  // namespace communication_core
