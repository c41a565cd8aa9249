// State the master binds to one generation of a client member: the memory replicas it holds in
// routes and the PUTs in flight it takes part in, indexed per member. Handlers register first and
// check after publishing; the member's actor marks a departed generation first and sweeps what the
// mark took out afterwards, so no state outlives its generation. Index entries hold weak
// references only and are never deleted; matching compares identity, never contents.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "varnok_kv/master/inflight.h"
#include "varnok_kv/master/routes.h"

namespace varnok_kv::master_kv_router {

// A replica taken out of the index, for the departure cleanup.
struct IndexedReplica {
  std::string key;
  std::weak_ptr<OneKvNodesRoutes> route;
  PutId put_id;
  std::int64_t generation = 0;  // under which it was indexed
};

struct IndexedInflightPut {
  InflightKey key;
  std::weak_ptr<InflightPutInfo> info;
};

class MemberReplicaIndex {
 public:
  // Binds the member to `generation`, taking out what an older generation left.
  std::vector<IndexedReplica> observe_present(const std::string& member, std::int64_t generation);
  // Marks `generation` departed and takes out its replicas; another generation: nothing.
  std::vector<IndexedReplica> mark_absent(const std::string& member, std::int64_t generation);
  bool register_if_active(const std::string& member, std::int64_t generation, const std::string& key,
                          const RoutePtr& route);
  bool contains_current(const std::string& member, std::int64_t generation, const std::string& key,
                        const RoutePtr& route) const;
  void remove_current(const std::string& member, std::int64_t generation, const std::string& key,
                      const OneKvNodesRoutes& route);

 private:
  struct Bucket {
    std::mutex mu;
    std::optional<std::int64_t> current_generation;
    std::unordered_map<InflightKey, std::weak_ptr<OneKvNodesRoutes>, InflightKeyHash> replicas;
    bool absent = false;
  };
  std::shared_ptr<Bucket> bucket(const std::string& member, std::int64_t generation, bool absent);
  static std::vector<IndexedReplica> take_all(Bucket& bucket, std::int64_t generation);

  varnok_util::ShardedMap<std::string, std::shared_ptr<Bucket>> buckets_;
};

class MemberInflightPutIndex {
 public:
  std::vector<IndexedInflightPut> observe_present(const std::string& member, std::int64_t generation);
  std::vector<IndexedInflightPut> mark_absent(const std::string& member, std::int64_t generation);
  // Registers the PUT under every participant, or under none (false) when one is departed or bound
  // to another generation.
  bool register_if_active(const InflightKey& key, const InflightPutInfoPtr& info);
  bool contains_current(const InflightKey& key, const InflightPutInfoPtr& info) const;
  // Removes the key from each listed member whose entry maps it to this very record.
  void unregister_from_members(const InflightKey& key, const InflightPutInfo& info,
                               const std::vector<std::string>& members);

 private:
  struct Bucket {
    std::mutex mu;
    std::int64_t generation = 0;
    std::unordered_map<InflightKey, std::weak_ptr<InflightPutInfo>, InflightKeyHash> puts;
    bool absent = false;
  };
  std::shared_ptr<Bucket> bucket(const std::string& member, std::int64_t generation, bool absent);

  varnok_util::ShardedMap<std::string, std::shared_ptr<Bucket>> buckets_;
};

std::vector<std::string> member_ids(const std::vector<MemberGeneration>& members);

class MemberLifecycleBindedStateCtrl {
 public:
  MemberInflightPutIndex inflight_put_index;
  MemberReplicaIndex replica_index;

  // Makes a new memory replica visible in the route only while the member's generation is
  // active; false means it counts as not published (and the route holds nothing of it).
  bool publish_memory_replica(const std::string& member, std::int64_t generation, const std::string& key,
                              const RoutePtr& route, const AllocationPtr& allocation, const TombTag& tomb_tag);
  void unregister_inflight_put(const InflightKey& key, const InflightPutInfo& info);
};

}  // namespace varnok_kv::master_kv_router
