#include "communication_core/p2p/tier_manager/tier_state.h"

#include "communication_core/transfer/transfer_link_record.h"
#include "varnok_davad_contract/membership/member_metadata.h"
#include "varnok_util/log/log.h"

#include <algorithm>
#include <set>

namespace communication_core::tier_manager {
namespace {

constexpr std::string_view kLog = "communication_core::p2p::tier_manager";

template <class T>
std::string debug_opt(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::set<PeerGen> relay_set_of(const TierManagerActorOwned& st) {
  return {st.relay_set_snapshot.begin(), st.relay_set_snapshot.end()};
}

RelaySetDelta delta_between(const std::set<PeerGen>& before, const TierManagerActorOwned& st) {
  RelaySetDelta d;
  const auto after = relay_set_of(st);
  std::ranges::set_difference(after, before, std::back_inserter(d.added));
  std::ranges::set_difference(before, after, std::back_inserter(d.removed));
  return d;
}

}  // namespace

const PeerActorState* TierManagerActorOwned::self_entry() const {
  auto it = peers.find(self_peer_gen.peer_id);
  return it == peers.end() ? nullptr : &it->second;
}

bool is_relay_member(const Metadata& metadata) {
  auto it = metadata.find("p2p_relay");
  return it != metadata.end() && it->second == "true";
}

std::optional<ShareGroupOwnerRef> share_group_owner_of(const Metadata& metadata) {
  auto r = varnok_davad_contract::member_metadata::share_group_owner_ref_from_metadata(metadata);
  if (!r) return std::nullopt;
  return ShareGroupOwnerRef{std::move(r->owner_id), r->owner_start_time};
}

RelaySetDelta on_member_upsert(TierManagerActorOwned& st, const Member& member) {
  const auto before = relay_set_of(st);
  const int64_t start = member.node_start_time;
  auto epoch = transfer::transfer_backend_epoch_from_metadata(member.metadata);

  auto& e = st.peers[member.id];
  const auto prev_start = e.member_start_time;
  const auto prev_epoch = e.transfer_backend_epoch;
  e.member_start_time = start;
  e.transfer_backend_epoch = epoch;
  e.member = member;
  e.metadata = member.metadata;
  if (e.intra_ready_start_time != start) e.intra_ready_start_time.reset();
  if (e.direct_ready_start_time != start) e.direct_ready_start_time.reset();
  // The fast path survives only an upsert of the same run, same epoch, with the TCP lane up.
  const bool keep_fast_path =
      prev_start == start && prev_epoch == epoch && e.direct_ready_start_time.has_value();
  if (!keep_fast_path) e.transfer_rpc_ready_epoch.reset();

  rebuild_relay_set_snapshot(st);
  const auto after = relay_set_of(st);
  std::erase_if(st.relay_caps_by_hop, [&](const auto& kv) { return !after.contains(kv.first); });
  return delta_between(before, st);
}

RelaySetDelta on_member_left(TierManagerActorOwned& st, std::string_view peer_id) {
  const auto before = relay_set_of(st);
  if (auto it = st.peers.find(peer_id); it != st.peers.end()) st.peers.erase(it);
  rebuild_relay_set_snapshot(st);
  std::erase_if(st.relay_caps_by_hop,
                [&](const auto& kv) { return kv.first.peer_id == peer_id; });
  return delta_between(before, st);
}

void on_conn_ready(TierManagerActorOwned& st, const PeerGen& g, P2pLane lane) {
  auto& e = st.peers[g.peer_id];
  if (e.member_start_time && g.node_start_time < *e.member_start_time) return;
  auto& ready = lane == P2pLane::Direct ? e.direct_ready_start_time : e.intra_ready_start_time;
  if (ready && *ready > g.node_start_time) return;
  ready = g.node_start_time;
}

void on_conn_lost(TierManagerActorOwned& st, const PeerGen& g, P2pLane lane) {
  auto it = st.peers.find(g.peer_id);
  if (it == st.peers.end()) return;
  auto& e = it->second;
  if (lane == P2pLane::Direct) {
    if (e.direct_ready_start_time == g.node_start_time) {
      e.direct_ready_start_time.reset();
      e.transfer_rpc_ready_epoch.reset();  // the fast path rides on the TCP lane
    }
  } else if (e.intra_ready_start_time == g.node_start_time) {
    e.intra_ready_start_time.reset();
  }
}

void on_relay_caps_updated(TierManagerActorOwned& st, const PeerGen& hop, RelayCapsSnapshot caps) {
  auto it = st.peers.find(hop.peer_id);
  if (it == st.peers.end()) return;
  const auto& e = it->second;
  if (e.member_start_time != hop.node_start_time || !e.member || !is_relay_member(e.metadata))
    return;
  st.relay_caps_by_hop[hop] = std::move(caps);
}

void on_relay_caps_expired(TierManagerActorOwned& st, const PeerGen& hop, uint64_t as_of_ts_ms) {
  auto it = st.relay_caps_by_hop.find(hop);
  if (it != st.relay_caps_by_hop.end() && it->second.as_of_ts_ms == as_of_ts_ms)
    st.relay_caps_by_hop.erase(it);
}

void on_transfer_rpc_peer_ready(TierManagerActorOwned& st, const PeerGen& g, uint64_t epoch) {
  auto it = st.peers.find(g.peer_id);
  if (it == st.peers.end()) {
    VARNOK_EVENT(Level::Info, kLog,
                 VARNOK_FIELDS(kv("peer", g.peer_id), kv("peer_start_time", g.node_start_time),
                               kv("peer_transfer_backend_epoch", epoch)),
                 "dropping transfer rpc peer ready event because peer is absent from tier state");
    return;
  }
  auto& e = it->second;
  if (e.member_start_time != g.node_start_time) {
    VARNOK_EVENT(Level::Info, kLog,
                 VARNOK_FIELDS(kv("peer", g.peer_id), kv("peer_start_time", g.node_start_time),
                               kv("peer_transfer_backend_epoch", epoch),
                               kv("tier_member_start_time", debug_opt(e.member_start_time))),
                 "dropping transfer rpc peer ready event because peer generation is stale");
    return;
  }
  if (!e.member || e.direct_ready_start_time != g.node_start_time) {
    VARNOK_EVENT(Level::Info, kLog,
                 VARNOK_FIELDS(kv("peer", g.peer_id), kv("peer_start_time", g.node_start_time),
                               kv("peer_transfer_backend_epoch", epoch),
                               kv("current_transfer_backend_epoch",
                                  debug_opt(e.transfer_backend_epoch))),
                 "dropping transfer rpc peer ready event because direct lane is not ready");
    return;
  }
  if (e.transfer_backend_epoch != epoch) {
    VARNOK_EVENT(Level::Info, kLog,
                 VARNOK_FIELDS(kv("peer", g.peer_id), kv("peer_start_time", g.node_start_time),
                               kv("peer_transfer_backend_epoch", epoch),
                               kv("current_transfer_backend_epoch",
                                  debug_opt(e.transfer_backend_epoch))),
                 "dropping transfer rpc peer ready event because backend epoch mismatched");
    return;
  }
  VARNOK_EVENT(Level::Info, kLog,
               VARNOK_FIELDS(kv("peer", g.peer_id), kv("peer_start_time", g.node_start_time),
                             kv("peer_transfer_backend_epoch", epoch)),
               "accepted transfer rpc peer ready event");
  e.transfer_rpc_ready_epoch = epoch;
}

void on_transfer_rpc_peer_lost(TierManagerActorOwned& st, const PeerGen& g,
                               std::optional<uint64_t> epoch) {
  auto it = st.peers.find(g.peer_id);
  if (it == st.peers.end()) return;
  auto& e = it->second;
  if (e.member_start_time != g.node_start_time) return;
  // A loss report for an older epoch leaves a newer readiness in place.
  if (!epoch || e.transfer_rpc_ready_epoch == epoch) e.transfer_rpc_ready_epoch.reset();
}

void clear_all_transfer_rpc_ready(TierManagerActorOwned& st) {
  for (auto& [id, e] : st.peers) e.transfer_rpc_ready_epoch.reset();
}

void rebuild_relay_set_snapshot(TierManagerActorOwned& st) {
  std::vector<PeerGen> candidates;
  for (const auto& [id, e] : st.peers)
    if (e.member_start_time && e.member && is_relay_member(e.metadata))
      candidates.push_back(PeerGen{id, *e.member_start_time});

  std::optional<ShareGroupOwnerRef> own_owner;
  if (const auto* self = st.self_entry()) own_owner = share_group_owner_of(self->metadata);
  // A non-owner member of a share group relays only through its owner.
  if (own_owner && (own_owner->owner_id != st.self_peer_gen.peer_id ||
                    own_owner->owner_start_time != st.self_peer_gen.node_start_time)) {
    std::erase_if(candidates, [&](const PeerGen& c) {
      return c.peer_id != own_owner->owner_id || c.node_start_time != own_owner->owner_start_time;
    });
  }
  std::ranges::sort(candidates);
  st.relay_set_snapshot = std::move(candidates);
}

std::optional<P2pLane> hop_control_lane(const TierManagerActorOwned& st, const PeerGen& g) {
  auto it = st.peers.find(g.peer_id);
  if (it == st.peers.end()) return std::nullopt;
  const auto& e = it->second;
  if (e.member_start_time != g.node_start_time || !e.member) return std::nullopt;
  if (e.intra_ready_start_time == g.node_start_time) return P2pLane::IntraMachine;
  if (e.direct_ready_start_time == g.node_start_time) return P2pLane::Direct;
  return std::nullopt;
}

bool in_relay_set(const TierManagerActorOwned& st, const PeerGen& g) {
  return std::ranges::binary_search(st.relay_set_snapshot, g);
}

TierSnapshot rebuild_snapshot(const TierManagerActorOwned& st) {
  TierSnapshot s;
  for (const auto& [id, e] : st.peers) {
    if (!e.member_start_time || !e.member) continue;  // placeholders of connection events
    const int64_t start = *e.member_start_time;
    TierPeerView v;
    v.peer_gen = PeerGen{id, start};
    v.intra_conn_ready = e.intra_ready_start_time == start;
    v.direct_conn_ready = e.direct_ready_start_time == start;
    v.transfer_backend_epoch = e.transfer_backend_epoch;
    if (v.direct_conn_ready) v.transfer_rpc_ready_backend_epoch = e.transfer_rpc_ready_epoch;
    v.share_group_owner = share_group_owner_of(e.metadata);
    v.is_p2p_relay = is_relay_member(e.metadata);
    s.peers.emplace(id, std::move(v));
  }
  s.self_peer_gen = st.self_peer_gen;
  s.disable_crossowner_ipc = st.disable_crossowner_ipc;
  s.relay_set_snapshot = st.relay_set_snapshot;
  s.relay_caps_by_hop = st.relay_caps_by_hop;
  s.direct_graph = st.direct_graph;
  return s;
}

}  // namespace communication_core::tier_manager
