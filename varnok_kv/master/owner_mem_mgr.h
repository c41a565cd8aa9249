// The master's table of GET holdings: a member that received a value through a GET holds the
// target range until it acknowledges the delete of that value (DeleteAck). Holdings are bound to
// the member's generation and go when it departs; one never acknowledged expires after a
// generous age, with a warning.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_kv/master/routes.h"
#include "varnok_util/sharded_map.h"

namespace varnok_kv::master_kv_router {

struct OwnerHoldingGetInfo {
  std::string key;
  std::string requester;
  AllocationPtr target;  // keeps the range allocated while held
  std::uint64_t len = 0;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

// An item of the delete queue: a route that left the route table or was superseded, or the
// queue's stop marker. Copies share the route.
struct DeleteKey {
  std::string key;
  RoutePtr route;
};
struct DeleteStop {};
using DeleteKeyInfo = std::variant<DeleteKey, DeleteStop>;

// A member generation that must drop its cached metadata of deleted keys.
struct DeleteTargetMember {
  std::string member_id;
  std::int64_t generation = 0;
  bool operator==(const DeleteTargetMember&) const = default;
};

struct DeleteTargetMemberHash {
  std::size_t operator()(const DeleteTargetMember& t) const noexcept {
    return std::hash<std::string>{}(t.member_id) ^ (std::hash<std::int64_t>{}(t.generation) << 1);
  }
};

// Reads one member's cached record (the cluster facade's member cache).
using MemberLookup = std::function<std::optional<varnok_davad_contract::ClusterMember>(std::string_view)>;

class MasterOwnerMemMgr {
 public:
  // Stores the holding when the member's entry (created bound to `generation` when missing) is
  // bound to `generation` and not left; otherwise drops it and answers false.
  bool insert_if_member_active(const std::string& member, std::uint64_t holder_id, OwnerHoldingGetInfo holding,
                               std::int64_t generation);
  std::optional<OwnerHoldingGetInfo> remove(const std::string& member, std::uint64_t holder_id);
  // Binds the member to `generation`; the holdings of any other generation are dropped (counted).
  std::size_t mark_member_active(const std::string& member, std::int64_t generation);
  // Marks `generation` left and drops its holdings (counted); another generation: nothing.
  std::size_t mark_member_left_and_cleanup(const std::string& member, std::int64_t generation);
  // Takes out the holdings older than `max_age`, as (member, holder id, holding).
  struct Expired {
    std::string member;
    std::uint64_t holder_id = 0;
    OwnerHoldingGetInfo holding;
  };
  std::vector<Expired> take_older_than(std::chrono::steady_clock::duration max_age);

  std::uint64_t holding_count() const { return total_.load(std::memory_order_relaxed); }

  // Every node with a live memory replica in the route whose member the lookup still knows, with
  // that member record's generation.
  static std::vector<DeleteTargetMember> collect_delete_targets(const MemberLookup& lookup,
                                                                const OneKvNodesRoutes& route);

 private:
  struct Entry {
    std::mutex mu;
    std::int64_t generation = 0;
    bool left = false;
    std::unordered_map<std::uint64_t, OwnerHoldingGetInfo> holdings;
  };
  void count_removed(std::size_t n);

  varnok_util::ShardedMap<std::string, std::shared_ptr<Entry>> members_;
  std::atomic<std::uint64_t> total_{0};
};

}  // namespace varnok_kv::master_kv_router

// "member@generation"
template <>
struct fmt::formatter<varnok_kv::master_kv_router::DeleteTargetMember> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const varnok_kv::master_kv_router::DeleteTargetMember& t, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}@{}", t.member_id, t.generation);
  }
};
