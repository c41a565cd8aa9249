#include "communication_core/p2p/tier_manager/transfer_peers.h"

#include "communication_core/p2p/tier_snapshot/route_queries.h"
#include "varnok_util/log/log.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace communication_core::tier_manager {
namespace {

using varnok_davad_contract::NodeRole;
using transfer::P2pTransportKind;
using transfer::TransferLinkP2pState;
using transfer::TransferLinkRecord;

constexpr std::string_view kLog = "communication_core::p2p::tier_manager";

struct TransferFlags {
  bool rpc;
  bool segment;
};

std::optional<TransferFlags> transfer_flags(NodeRole self, NodeRole peer) {
  if (self == NodeRole::Master && peer == NodeRole::Client) return TransferFlags{true, false};
  if (self == NodeRole::Client && peer == NodeRole::Master) return TransferFlags{true, false};
  if (self == NodeRole::Client && peer == NodeRole::Client) return TransferFlags{true, true};
  if (self == NodeRole::Client && peer == NodeRole::External) return TransferFlags{false, true};
  if (self == NodeRole::External && peer == NodeRole::Client) return TransferFlags{false, true};
  return std::nullopt;
}

bool demand_pair(NodeRole self, NodeRole peer) {
  if (self == NodeRole::Client)
    return peer == NodeRole::Master || peer == NodeRole::Client || peer == NodeRole::External;
  if (self == NodeRole::Master || self == NodeRole::External) return peer == NodeRole::Client;
  return false;
}

}  // namespace

bool has_transfer_backend_demand(const TierManagerActorOwned& st) {
  const auto* self = st.self_entry();
  if (!self || !self->member) return false;
  const NodeRole sr = self->member->node_role();
  for (const auto& [id, e] : st.peers) {
    if (id == st.self_peer_gen.peer_id || !e.direct_ready()) continue;
    if (demand_pair(sr, e.member->node_role())) return true;
  }
  return false;
}

bool desired_transfer_peer_less(const DesiredTransferPeer& a, const DesiredTransferPeer& b) {
  return std::tie(a.peer_gen, a.peer_transfer_backend_epoch, a.enable_transfer_rpc,
                  a.enable_transfer_segment) < std::tie(b.peer_gen, b.peer_transfer_backend_epoch,
                                                        b.enable_transfer_rpc,
                                                        b.enable_transfer_segment);
}

std::vector<DesiredTransferPeer> build_desired_transfer_peers(const TierManagerActorOwned& st) {
  std::vector<DesiredTransferPeer> out;
  const auto* self = st.self_entry();
  if (!self || !self->member) return out;
  const NodeRole sr = self->member->node_role();
  for (const auto& [id, e] : st.peers) {
    if (id == st.self_peer_gen.peer_id || !e.direct_ready() || !e.transfer_backend_epoch) continue;
    auto flags = transfer_flags(sr, e.member->node_role());
    if (!flags) continue;
    out.push_back(DesiredTransferPeer{PeerGen{id, *e.member_start_time}, *e.transfer_backend_epoch,
                                      flags->rpc, flags->segment});
  }
  std::ranges::sort(out, desired_transfer_peer_less);
  return out;
}

std::string debug_desired_transfer_peers(const std::vector<DesiredTransferPeer>& peers) {
  std::string out = "[";
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto& p = peers[i];
    fmt::format_to(std::back_inserter(out),
                   "{}DesiredTransferPeer {{ peer_gen: {}, peer_transfer_backend_epoch: {}, "
                   "enable_transfer_rpc: {}, enable_transfer_segment: {} }}",
                   i ? ", " : "", p.peer_gen, p.peer_transfer_backend_epoch,
                   p.enable_transfer_rpc, p.enable_transfer_segment);
  }
  out += "]";
  return out;
}

void TierManagerP2pLinkReporter::report(const std::string& peer_id,
                                        const TransferLinkRecord& record) const {
  auto r = writer.try_report_p2p(self_id, peer_id, record);
  if (!r)
    VARNOK_WARN(kLog, "tier_manager p2p transfer_link report enqueue failed: from={} to={} err={}",
                self_id, peer_id, r.error());
}

TransferLinkRecord p2p_link_record_for(const TierSnapshot& s, std::string_view peer_id) {
  TransferLinkRecord rec;
  auto g = s.peer_gen(peer_id);
  if (!g) return rec;
  if (s.is_send_ready_intra_effective(*g))
    rec.p2p = TransferLinkP2pState::direct(P2pTransportKind::Ice);
  else if (s.is_send_ready_direct(*g))
    rec.p2p = TransferLinkP2pState::direct(P2pTransportKind::Tcp);
  else if (pick_relay_route(s, *g, kMaxRelayHops))
    rec.p2p = TransferLinkP2pState::relay();
  return rec;
}

void reconcile_p2p_transfer_links(const TierSnapshot& s, const TierManagerP2pLinkReporter& reporter,
                                  LinkRecordMap& last_reported) {
  std::set<std::string, std::less<>> ids;
  for (const auto& [id, v] : s.peers) ids.insert(id);
  for (const auto& [id, r] : last_reported) ids.insert(id);
  for (const auto& id : ids) {
    const auto rec = p2p_link_record_for(s, id);
    auto last = last_reported.find(id);
    // Every stored record carries a p2p state, so "no p2p state" is "not in the map".
    const bool changed = last != last_reported.end()
                             ? !(last->second == rec)
                             : rec.p2p.tag != transfer::TransferLinkP2pTag::Unknown;
    if (changed) reporter.report(id, rec);
    if (s.peers.contains(id))
      last_reported.insert_or_assign(id, rec);
    else if (last != last_reported.end())
      last_reported.erase(last);
  }
}

}  // namespace communication_core::tier_manager
