// TierSnapshot: the immutable routing snapshot that the communication library publishes, with
// the read-only queries the module side asks of it (lane readiness for an exact run of a peer,
// the share-group rule of the intra lane, transfer-RPC readiness, the recorded run of a peer).
// Built once, shared by reference, replaced whole; the queries allocate nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varnok_davad_contract/codec.h"

namespace varnok_davad_contract::p2p::surface {

// One run of one peer.
struct PeerGen {
  std::string peer_id;
  std::int64_t node_start_time = 0;
  auto operator<=>(const PeerGen&) const = default;
};
VARNOK_RECORD(PeerGen, (peer_id, node_start_time))

struct ShareGroupOwnerRef {
  std::string owner_id;
  std::int64_t owner_start_time = 0;
  bool operator==(const ShareGroupOwnerRef&) const = default;
};
VARNOK_RECORD(ShareGroupOwnerRef, (owner_id, owner_start_time))

struct TierPeerView {
  std::optional<PeerGen> peer_gen;  // the run the flags below belong to
  bool intra_conn_ready = false;
  bool direct_conn_ready = false;
  std::optional<std::uint64_t> transfer_backend_epoch;
  std::optional<std::uint64_t> transfer_rpc_ready_backend_epoch;
  std::optional<ShareGroupOwnerRef> share_group_owner;
  bool is_p2p_relay = false;
  bool operator==(const TierPeerView&) const = default;
};
VARNOK_RECORD(TierPeerView, (peer_gen, intra_conn_ready, direct_conn_ready, transfer_backend_epoch,
                             transfer_rpc_ready_backend_epoch, share_group_owner, is_p2p_relay))

struct RelayCapsSnapshot {
  std::uint64_t as_of_ts_ms = 0;
  std::vector<PeerGen> reachable_targets;
  std::vector<PeerGen> deliverable_targets;
  bool operator==(const RelayCapsSnapshot&) const = default;
};
VARNOK_RECORD(RelayCapsSnapshot, (as_of_ts_ms, reachable_targets, deliverable_targets))

struct TierSnapshot {
  PeerGen self_peer_gen;
  bool disable_crossowner_ipc = false;
  std::map<std::string, TierPeerView, std::less<>> peers;  // by member id
  std::vector<PeerGen> relay_set_snapshot;
  std::map<PeerGen, RelayCapsSnapshot> relay_caps_by_hop;
  std::map<std::string, std::vector<std::string>, std::less<>> direct_graph;

  // Readiness of exactly the run `g`: readiness recorded for another run never counts.
  bool is_send_ready_intra(const PeerGen& g) const noexcept;
  bool is_send_ready_direct(const PeerGen& g) const noexcept;
  // The intra lane, also allowed by the share-group rule when cross-owner IPC is disabled.
  bool is_send_ready_intra_effective(const PeerGen& g) const noexcept;
  bool is_any_send_ready(const PeerGen& g) const noexcept;
  // The fast path is ready for the peer's current backend epoch.
  bool is_transfer_rpc_ready(const PeerGen& g) const noexcept;
  std::optional<std::uint64_t> transfer_backend_epoch(const PeerGen& g) const noexcept;
  // The run the snapshot records for a member id (no identity check).
  std::optional<PeerGen> peer_gen(std::string_view peer_id) const;

  bool operator==(const TierSnapshot&) const = default;

 private:
  // The entry of exactly the run `g`, or nullptr.
  const TierPeerView* entry_of_run(const PeerGen& g) const noexcept;
};
VARNOK_RECORD(TierSnapshot, (self_peer_gen, disable_crossowner_ipc, peers, relay_set_snapshot,
                             relay_caps_by_hop, direct_graph))

}  // namespace varnok_davad_contract::p2p::surface
