// One actor per owner node, "node_segment_registration_caller": it follows the node's member
// transitions in queue order, makes sure the current generation's segments get registered (asking
// the owner, retrying with back-off 3, 6, 12 ... 60 s), and clears everything the master holds for
// a generation that departed (segments tombed first, member-bound state swept, segment record
// removed last). An actor with nothing tracked ends after 30 idle seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_framework/channel.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/master/member_lifecycle.h"
#include "varnok_kv/master/seg_manager.h"
#include "varnok_kv/master/views.h"

namespace varnok_kv::master_kv_router {

using varnok_framework::Task;

inline constexpr std::size_t kMemberTransitionQueue = 64;
inline constexpr auto kRegistrationBackoffStart = std::chrono::seconds(3);
inline constexpr auto kRegistrationBackoffCap = std::chrono::seconds(60);
inline constexpr auto kRegistrationActorIdle = std::chrono::seconds(30);

// The delay after the current one.
std::chrono::seconds next_registration_backoff(std::chrono::seconds current);

// An owner that serves its segments: a relay-capable client that is neither an external client
// nor a side-transfer worker.
bool member_ready_for_segment_registration(const varnok_davad_contract::ClusterMember& member);

// Starts a node's actor; the sending end of its queue.
varnok_framework::Sender<member_lifecycle::MemberTransition> spawn_node_segment_registration_actor(
    const MasterKvRouterView& view);

// One registration attempt: asks the owner for its segments of `generation` and records them.
Task<std::expected<void, KvError>> request_segment_registration(MasterKvRouterView view, std::string node_id,
                                                                std::int64_t generation);

struct DepartureCleanup {
  std::size_t inflight_puts_removed = 0;
  std::size_t inflight_gets_released = 0;
  std::size_t inflight_gets_deferred = 0;
  std::size_t holdings_removed = 0;
  std::size_t replicas_removed = 0;
  std::size_t routes_removed = 0;
  bool cache_removed = false;
  bool reservation_state_removed = false;
  bool segments_removed = false;
};

// Everything of a departed generation, in order: tomb its segments, mark it absent and left, drop
// its holdings and cache state, sweep its PUTs, GETs and replicas, remove its segment record.
Task<DepartureCleanup> cleanup_departed_generation(MasterKvRouterView view, std::string node_id,
                                                   std::int64_t generation);
// Binds the member's state to a new generation and sweeps what older ones left.
Task<DepartureCleanup> activate_member_generation(MasterKvRouterView view, std::string node_id,
                                                  std::int64_t generation);

}  // namespace varnok_kv::master_kv_router
