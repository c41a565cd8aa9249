// The tier manager's owned routing state and the handlers that apply one event to it: membership
// upserts and departures, lane readiness, relay capability reports and transfer-RPC readiness,
// plus the relay set, the control lane of a relay hop and the rebuild of the immutable snapshot.
// Pure functions of the state: no locks, no waits; one actor owns the state.
#pragma once

#include "communication_core/p2p/tier_snapshot/tier_records.h"
#include "varnok_davad_contract/membership/cluster_member.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace communication_core::tier_manager {

using Member = varnok_davad_contract::ClusterMember;
using Metadata = varnok_davad_contract::MemberMetadata;

// One peer. Every lane and the fast-path epoch are tied to the start time they were reported for.
struct PeerActorState {
  std::optional<int64_t> member_start_time;
  std::optional<uint64_t> transfer_backend_epoch;
  std::optional<int64_t> intra_ready_start_time;
  std::optional<int64_t> direct_ready_start_time;
  std::optional<uint64_t> transfer_rpc_ready_epoch;
  std::optional<Member> member;
  Metadata metadata;

  // Member record present and the TCP lane ready for its start time.
  bool direct_ready() const {
    return member && member_start_time && direct_ready_start_time == member_start_time;
  }
};

struct TierManagerActorOwned {
  std::vector<PeerGen> relay_set_snapshot;  // sorted
  PeerGen self_peer_gen;
  std::map<std::string, PeerActorState, std::less<>> peers;
  std::map<PeerGen, RelayCapsSnapshot> relay_caps_by_hop;
  std::map<std::string, std::vector<std::string>, std::less<>> direct_graph;
  bool disable_crossowner_ipc = false;

  TierManagerActorOwned(PeerGen self, bool disable_crossowner_ipc)
      : self_peer_gen(std::move(self)), disable_crossowner_ipc(disable_crossowner_ipc) {}
  const PeerActorState* self_entry() const;
};

// Relays that entered and left the relay set, each sorted.
struct RelaySetDelta {
  std::vector<PeerGen> added;
  std::vector<PeerGen> removed;
  bool operator==(const RelaySetDelta&) const = default;
};

// "p2p_relay" is exactly "true".
bool is_relay_member(const Metadata& metadata);
// The share-group owner named by the metadata, as the snapshot records it.
std::optional<ShareGroupOwnerRef> share_group_owner_of(const Metadata& metadata);

RelaySetDelta on_member_upsert(TierManagerActorOwned& st, const Member& member);
RelaySetDelta on_member_left(TierManagerActorOwned& st, std::string_view peer_id);
void on_conn_ready(TierManagerActorOwned& st, const PeerGen& g, P2pLane lane);
// Lost and failed connections alike.
void on_conn_lost(TierManagerActorOwned& st, const PeerGen& g, P2pLane lane);
void on_relay_caps_updated(TierManagerActorOwned& st, const PeerGen& hop, RelayCapsSnapshot caps);
void on_relay_caps_expired(TierManagerActorOwned& st, const PeerGen& hop, uint64_t as_of_ts_ms);
// Records the fast path as ready for epoch `epoch`, or logs why the report is dropped.
void on_transfer_rpc_peer_ready(TierManagerActorOwned& st, const PeerGen& g, uint64_t epoch);
void on_transfer_rpc_peer_lost(TierManagerActorOwned& st, const PeerGen& g,
                               std::optional<uint64_t> epoch);
// The local backend went away: no peer's fast path is ready any more.
void clear_all_transfer_rpc_ready(TierManagerActorOwned& st);

void rebuild_relay_set_snapshot(TierManagerActorOwned& st);
std::optional<P2pLane> hop_control_lane(const TierManagerActorOwned& st, const PeerGen& g);
bool in_relay_set(const TierManagerActorOwned& st, const PeerGen& g);
TierSnapshot rebuild_snapshot(const TierManagerActorOwned& st);

}  // namespace communication_core::tier_manager
