#include "communication_core/p2p/tier_snapshot/route_queries.h"

#include <algorithm>
#include <deque>
#include <set>
#include <tuple>
#include <unordered_map>

namespace communication_core {

std::string_view lane_name(P2pLane lane) {
  return lane == P2pLane::IntraMachine ? "IntraMachine" : "Direct";
}

uint64_t now_ms() {
  static const auto base = std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  base);
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

namespace {

const TierPeerView* entry_by_id(const TierSnapshot& s, std::string_view id) {
  auto it = s.peers.find(id);
  return it == s.peers.end() ? nullptr : &it->second;
}

const TierPeerView* current_entry(const TierSnapshot& s, const PeerGen& g) {
  const TierPeerView* v = entry_by_id(s, g.peer_id);
  return v && v->peer_gen && *v->peer_gen == g ? v : nullptr;
}

std::optional<ShareGroupOwnerRef> owner_of(const TierSnapshot& s, std::string_view id) {
  const TierPeerView* v = entry_by_id(s, id);
  return v ? v->share_group_owner : std::nullopt;
}

bool reaches_over_ready_lane(const TierSnapshot& s, const PeerGen& g) {
  return s.is_send_ready_intra_effective(g) || s.is_send_ready_direct(g);
}

}  // namespace

bool verify_peer_gen_is_current(const TierSnapshot& s, const PeerGen& g) {
  return current_entry(s, g) != nullptr;
}

std::expected<P2pLane, P2pError> lane_for_hop_send(const TierSnapshot& s, const PeerGen& g) {
  if (s.is_send_ready_intra_effective(g)) return P2pLane::IntraMachine;
  if (s.is_send_ready_direct(g)) return P2pLane::Direct;
  return std::unexpected(P2pError{P2pError::NoConnectionReady{g.peer_id}});
}

bool is_current_relay_member(const TierSnapshot& s, const PeerGen& g) {
  const TierPeerView* v = current_entry(s, g);
  return v && v->is_p2p_relay;
}

std::optional<std::string> share_group_owner_id(const TierSnapshot& s, std::string_view peer_id) {
  auto owner = owner_of(s, peer_id);
  if (!owner) return std::nullopt;
  return std::move(owner->owner_id);
}

bool same_share_group(const TierSnapshot& s, std::string_view a, std::string_view b) {
  const TierPeerView* va = entry_by_id(s, a);
  const TierPeerView* vb = entry_by_id(s, b);
  return va && vb && va->share_group_owner && vb->share_group_owner &&
         *va->share_group_owner == *vb->share_group_owner;
}

std::vector<std::string> direct_neighbor_ids(const TierSnapshot& s, const PeerGen& node) {
  std::vector<std::string> ids;
  if (node == s.self_peer_gen) {
    for (const auto& [id, view] : s.peers)
      if (view.peer_gen &&
          (s.is_send_ready_intra_effective(*view.peer_gen) || view.direct_conn_ready))
        ids.push_back(id);
  }
  if (auto it = s.direct_graph.find(node.peer_id); it != s.direct_graph.end())
    ids.insert(ids.end(), it->second.begin(), it->second.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

size_t relay_group_rank(const TierSnapshot& s, const PeerGen& candidate,
                        std::span<const std::optional<ShareGroupOwnerRef>> owners) {
  auto owner = owner_of(s, candidate.peer_id);
  if (!owner) return owners.size();
  for (size_t i = 0; i < owners.size(); ++i)
    if (owners[i] && *owners[i] == *owner) return i;
  return owners.size();
}

std::vector<PeerGen> sorted_relay_neighbors(const TierSnapshot& s, const PeerGen& node,
                                            const PeerGen& target, bool first_hop,
                                            bool from_self) {
  const auto node_owner = owner_of(s, node.peer_id);
  const auto target_owner = owner_of(s, target.peer_id);
  // A non-owner member of a share group starts every relay path at its owner.
  const bool only_owner = first_hop && node_owner && node_owner->owner_id != node.peer_id;
  std::vector<std::pair<size_t, PeerGen>> keyed;
  for (auto& id : direct_neighbor_ids(s, node)) {
    if (id == node.peer_id || id == target.peer_id) continue;
    auto g = s.peer_gen(id);
    if (!g || !is_current_relay_member(s, *g)) continue;
    if (only_owner && !(g->peer_id == node_owner->owner_id &&
                        g->node_start_time == node_owner->owner_start_time))
      continue;
    size_t key;
    if (first_hop && from_self) {
      const std::optional<ShareGroupOwnerRef> owners[] = {node_owner, target_owner};
      key = relay_group_rank(s, *g, owners);
    } else {
      auto owner = owner_of(s, g->peer_id);
      key = owner && target_owner && *owner == *target_owner ? 0 : 1;
    }
    keyed.emplace_back(key, std::move(*g));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.peer_id, a.second.node_start_time) <
           std::tie(b.first, b.second.peer_id, b.second.node_start_time);
  });
  std::vector<PeerGen> out;
  out.reserve(keyed.size());
  for (auto& [key, g] : keyed) out.push_back(std::move(g));
  return out;
}

std::optional<std::vector<PeerGen>> find_relay_path_from(const TierSnapshot& s,
                                                         const PeerGen& from,
                                                         const PeerGen& target, uint8_t budget,
                                                         bool from_self) {
  if (budget == 0 || !verify_peer_gen_is_current(s, from) ||
      !verify_peer_gen_is_current(s, target) || same_share_group(s, from.peer_id, target.peer_id))
    return std::nullopt;
  std::deque<std::vector<PeerGen>> queue;
  std::unordered_map<std::string, size_t> visited;  // peer id -> shallowest depth admitted
  for (auto& r : sorted_relay_neighbors(s, from, target, true, from_self)) {
    visited[r.peer_id] = 1;
    queue.push_back({std::move(r)});
  }
  while (!queue.empty()) {
    std::vector<PeerGen> path = std::move(queue.front());
    queue.pop_front();
    const PeerGen& last = path.back();
    const auto neighbours = direct_neighbor_ids(s, last);
    if (std::binary_search(neighbours.begin(), neighbours.end(), target.peer_id)) return path;
    const size_t n = path.size();
    if (n >= budget) continue;
    for (auto& c : sorted_relay_neighbors(s, last, target, false, false)) {
      if (std::any_of(path.begin(), path.end(),
                      [&](const PeerGen& p) { return p.peer_id == c.peer_id; }))
        continue;
      auto [it, fresh] = visited.try_emplace(c.peer_id, n + 1);
      if (!fresh) {
        if (it->second <= n + 1) continue;
        it->second = n + 1;
      }
      auto next = path;
      next.push_back(std::move(c));
      queue.push_back(std::move(next));
    }
  }
  return std::nullopt;
}

std::optional<RelayRoute> pick_relay_route(const TierSnapshot& s, const PeerGen& target,
                                           uint8_t budget) {
  auto path = find_relay_path_from(s, s.self_peer_gen, target, budget, true);
  if (!path) return std::nullopt;
  return RelayRoute{std::move(path->front()), static_cast<uint8_t>(path->size())};
}

std::optional<PeerGen> pick_next_relay_hop(const TierSnapshot& s, const PeerGen& from,
                                           const PeerGen& target, uint8_t budget) {
  auto path = find_relay_path_from(s, from, target, budget, false);
  if (!path) return std::nullopt;
  return std::move(path->front());
}

RelayCapsQueryResp build_relay_caps_response_from_snapshot(const TierSnapshot& s,
                                                           std::chrono::nanoseconds max_age) {
  const uint64_t now = now_ms();
  const auto max_age_ms =
      static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(max_age).count()));
  const std::string& self_id = s.self_peer_gen.peer_id;
  RelayCapsQueryResp resp;
  for (const auto& [id, view] : s.peers)
    if (view.peer_gen && view.peer_gen->peer_id != self_id &&
        reaches_over_ready_lane(s, *view.peer_gen))
      resp.deliverable_targets.push_back(*view.peer_gen);
  std::sort(resp.deliverable_targets.begin(), resp.deliverable_targets.end());
  std::set<PeerGen> reachable(resp.deliverable_targets.begin(), resp.deliverable_targets.end());
  if (!s.relay_caps_by_hop.empty()) {
    for (const auto& relay : s.relay_set_snapshot) {
      if (relay.peer_id == self_id || !reaches_over_ready_lane(s, relay)) continue;
      auto it = s.relay_caps_by_hop.find(relay);
      if (it == s.relay_caps_by_hop.end()) continue;
      const uint64_t as_of = it->second.as_of_ts_ms;
      const uint64_t age = now > as_of ? now - as_of : 0;
      if (age > max_age_ms) continue;
      reachable.insert(it->second.deliverable_targets.begin(),
                       it->second.deliverable_targets.end());
    }
  }
  resp.reachable_targets.assign(reachable.begin(), reachable.end());
  return resp;
}

}  // namespace communication_core
