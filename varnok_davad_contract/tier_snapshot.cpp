#include "varnok_davad_contract/tier_snapshot.h"

namespace varnok_davad_contract::p2p::surface {

const TierPeerView* TierSnapshot::entry_of_run(const PeerGen& g) const noexcept {
  const auto it = peers.find(g.peer_id);
  if (it == peers.end()) return nullptr;
  const auto& recorded = it->second.peer_gen;
  if (!recorded || recorded->node_start_time != g.node_start_time || recorded->peer_id != g.peer_id) {
    return nullptr;
  }
  return &it->second;
}

bool TierSnapshot::is_send_ready_intra(const PeerGen& g) const noexcept {
  const TierPeerView* view = entry_of_run(g);
  return view != nullptr && view->intra_conn_ready;
}

bool TierSnapshot::is_send_ready_direct(const PeerGen& g) const noexcept {
  const TierPeerView* view = entry_of_run(g);
  return view != nullptr && view->direct_conn_ready;
}

bool TierSnapshot::is_send_ready_intra_effective(const PeerGen& g) const noexcept {
  if (!is_send_ready_intra(g)) return false;
  if (!disable_crossowner_ipc) return true;
  // Refused only when both sides are known to belong to different share groups.
  const auto self = peers.find(self_peer_gen.peer_id);
  const auto peer = peers.find(g.peer_id);
  if (self == peers.end() || !self->second.share_group_owner) return true;
  if (peer == peers.end() || !peer->second.share_group_owner) return true;
  return *self->second.share_group_owner == *peer->second.share_group_owner;
}

bool TierSnapshot::is_any_send_ready(const PeerGen& g) const noexcept {
  return is_send_ready_intra_effective(g) || is_send_ready_direct(g);
}

bool TierSnapshot::is_transfer_rpc_ready(const PeerGen& g) const noexcept {
  const TierPeerView* view = entry_of_run(g);
  return view != nullptr && view->transfer_backend_epoch && view->transfer_rpc_ready_backend_epoch &&
         *view->transfer_backend_epoch == *view->transfer_rpc_ready_backend_epoch;
}

std::optional<std::uint64_t> TierSnapshot::transfer_backend_epoch(const PeerGen& g) const noexcept {
  const TierPeerView* view = entry_of_run(g);
  return view != nullptr ? view->transfer_backend_epoch : std::nullopt;
}

std::optional<PeerGen> TierSnapshot::peer_gen(std::string_view peer_id) const {
  const auto it = peers.find(peer_id);
  if (it == peers.end()) return std::nullopt;
  return it->second.peer_gen;
}

}  // namespace varnok_davad_contract::p2p::surface
