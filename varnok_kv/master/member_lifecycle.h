// The master's member lifecycle: one task, "member_lifecycle", turns the cluster manager's events
// and a reconcile every 2 seconds into an ordered stream of transitions per client member (Present
// of a record, Absent of a generation), each delivered to that member's registration actor. An
// Absent of an old generation always precedes the Present of the new one in the member's queue.
//
// The decisions are MemberTracker's; the task only reads the cluster manager and delivers, waiting
// (with a warning every 5 seconds) while a member's queue is full.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_kv/master/views.h"

namespace varnok_kv::master_kv_router::member_lifecycle {

using varnok_davad_contract::ClusterMember;

struct Present {
  ClusterMember member;
};
struct Absent {
  std::string node_id;
  std::int64_t generation = 0;
};
using MemberTransition = std::variant<Present, Absent>;

const std::string& member_of(const MemberTransition& transition);
// "Present(<record>)" or "Absent { node_id: \"n\", generation: 7 }".
std::string debug(const MemberTransition& transition);

class MemberTracker {
 public:
  // A client record seen (event or snapshot): nothing when unchanged, Present when new or changed,
  // Absent of the old generation first when the member restarted.
  std::vector<MemberTransition> on_client_record(const ClusterMember& member);
  // A member left and is not back as a client: Absent of the known generation, else of the
  // previous record's, else nothing.
  std::vector<MemberTransition> on_member_left(const std::string& id, const std::optional<ClusterMember>& previous);
  // The current client members: Absent for known members missing from them, then Present as for
  // each record.
  std::vector<MemberTransition> reconcile(const std::vector<ClusterMember>& clients);

  std::size_t known_count() const { return known_.size(); }

 private:
  std::unordered_map<std::string, ClusterMember> known_;
};

// Starts the "member_lifecycle" task.
void spawn(const MasterKvRouterView& view);

}  // namespace varnok_kv::master_kv_router::member_lifecycle
