#include "communication_core/p2p/tier_manager/desired_plan.h"

#include <algorithm>

namespace communication_core::tier_manager {
namespace {

using varnok_davad_contract::NodeRole;

const std::string* meta(const Member& m, std::string_view key) {
  auto it = m.metadata.find(std::string(key));
  return it == m.metadata.end() ? nullptr : &it->second;
}

bool same_machine(const Member& s, const Member& p) {
  const auto* pu = meta(p, "product_uuid");
  const auto* su = meta(s, "product_uuid");
  if (pu && su && *pu == *su) return true;
  const auto* ph = meta(p, "hostname");
  const auto* sh = meta(s, "hostname");
  return ph && sh && *ph == *sh;
}

bool plans_direct(const Member& s, const Member& p) {
  const NodeRole sr = s.node_role();
  const NodeRole pr = p.node_role();
  switch (sr) {
    case NodeRole::Master: return true;
    case NodeRole::Client:
    case NodeRole::External:
      if (pr == NodeRole::Master || pr == NodeRole::Client) return true;
      if (pr != NodeRole::External) return false;
      {
        const auto p_owner = share_group_owner_of(p.metadata);
        if (sr == NodeRole::Client) return p_owner && share_group_matches_member(*p_owner, s);
        const auto s_owner = share_group_owner_of(s.metadata);
        return p_owner && s_owner && *p_owner == *s_owner;
      }
    case NodeRole::Unknown: return false;
  }
  return false;
}

std::expected<p2p::NodeIdentifier, P2pError> node_of(const Member& m, bool allow_portless) {
  return p2p::NodeIdentifier::from_member(m.id, m.addresses, m.port,
                                          static_cast<uint64_t>(m.node_start_time),
                                          allow_portless);
}

}  // namespace

bool is_side_transfer_worker(const Member& m) {
  const auto* v = meta(m, "side_transfer_worker");
  return v && *v == "true";
}

bool share_group_matches_member(const ShareGroupOwnerRef& owner, const Member& m) {
  return owner.owner_id == m.id && owner.owner_start_time == m.node_start_time;
}

bool intra_machine_eligible(const Member& s, const Member& p) {
  const NodeRole sr = s.node_role();
  if (sr != NodeRole::Client && sr != NodeRole::External) return false;
  if (is_side_transfer_worker(s) || is_side_transfer_worker(p)) return false;
  if (!same_machine(s, p)) return false;
  const auto s_owner = share_group_owner_of(s.metadata);
  if (!s_owner) return false;
  const auto* s_root = meta(s, "local_ipc_root");
  if (!s_root) return false;
  const auto* p_root = meta(p, "local_ipc_root");
  if (share_group_matches_member(*s_owner, p)) return !p_root || *p_root == *s_root;
  const auto p_owner = share_group_owner_of(p.metadata);
  return p_owner && *p_owner == *s_owner && p_root && *p_root == *s_root;
}

std::vector<DesiredConnTarget> build_desired_conn_plan(const TierManagerActorOwned& st) {
  std::vector<DesiredConnTarget> plan;
  const auto* self = st.self_entry();
  if (!self || !self->member) return plan;
  const Member& s = *self->member;
  for (const auto& [id, e] : st.peers) {
    if (!e.member || e.member->id == s.id) continue;
    const Member& p = *e.member;
    if (intra_machine_eligible(s, p)) {
      auto node = node_of(p, true);
      if (node) plan.push_back({std::move(*node), P2pLane::IntraMachine});
    } else if (plans_direct(s, p)) {
      // A member without a port yet joins a later plan.
      auto node = node_of(p, false);
      if (node) plan.push_back({std::move(*node), P2pLane::Direct});
    }
  }
  std::ranges::sort(plan);
  return plan;
}

}  // namespace communication_core::tier_manager
