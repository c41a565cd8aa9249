// The desired connection plan: which peers this node should hold a connection to, and over which
// lane (same-host shared memory or TCP), derived from roles, share groups and the same-machine
// test. Pure functions of the tier manager's state.
#pragma once

#include "communication_core/p2p/tier_manager/tier_state.h"
#include "communication_core/p2p/transport_control/transport.h"

#include <vector>

namespace communication_core::tier_manager {

using p2p::DesiredConnTarget;

// "side_transfer_worker" is exactly "true".
bool is_side_transfer_worker(const Member& m);
// The reference names exactly this run of the member.
bool share_group_matches_member(const ShareGroupOwnerRef& owner, const Member& m);
// `self` may reach `peer` over the same-host shared-memory lane.
bool intra_machine_eligible(const Member& self, const Member& peer);
// Sorted; at most one entry per peer; empty without this node's own member record.
std::vector<DesiredConnTarget> build_desired_conn_plan(const TierManagerActorOwned& st);

}  // namespace communication_core::tier_manager
