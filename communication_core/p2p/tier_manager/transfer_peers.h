// What the tier manager decides for the transfer engine and the transfer-link records: whether
// this node needs its transfer backend, which peers the engine serves (by role pair), and how
// this node reaches every peer, reported to etcd when it changes. Pure functions of the state,
// except that link reports are queued on the writer without waiting.
#pragma once

#include "communication_core/p2p/core/seams.h"
#include "communication_core/p2p/tier_manager/tier_state.h"
#include "communication_core/transfer/transfer_link_writer.h"

#include <map>
#include <string>
#include <vector>

namespace communication_core::tier_manager {

using communication_core::DesiredTransferPeer;

// Some direct-ready peer whose role pairs with this node's.
bool has_transfer_backend_demand(const TierManagerActorOwned& st);
// Sorted by id, start time, epoch, rpc flag, segment flag.
std::vector<DesiredTransferPeer> build_desired_transfer_peers(const TierManagerActorOwned& st);
bool desired_transfer_peer_less(const DesiredTransferPeer& a, const DesiredTransferPeer& b);
// [DesiredTransferPeer { peer_gen: ..., ... }, ...] for logs.
std::string debug_desired_transfer_peers(const std::vector<DesiredTransferPeer>& peers);

// This node's id and the transfer-link writer; a refused report is logged and dropped.
struct TierManagerP2pLinkReporter {
  std::string self_id;
  transfer::TransferLinkEtcdWriterHandle writer;
  void report(const std::string& peer_id, const transfer::TransferLinkRecord& record) const;
};

using LinkRecordMap = std::map<std::string, transfer::TransferLinkRecord, std::less<>>;

// This node's link toward one peer as the snapshot shows it (p2p part only).
transfer::TransferLinkRecord p2p_link_record_for(const TierSnapshot& s, std::string_view peer_id);
// Reports every changed link state, and a last (Unknown) for a reported peer that left.
void reconcile_p2p_transfer_links(const TierSnapshot& s, const TierManagerP2pLinkReporter& reporter,
                                  LinkRecordMap& last_reported);

}  // namespace communication_core::tier_manager
