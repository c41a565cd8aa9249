// The master's in-flight operations. PUTs: the per-key admission (how many PUTs of a key may run
// at once, and the create-only rule) with its owned reservation, and the in-flight record with the
// ranges it holds. GETs: the in-flight record, the table of per-member buckets (a GET sits in the
// bucket of each member taking part, bound to that member's generation), the single terminal claim
// and the record kept for a completed GET.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/master/node_cache.h"
#include "varnok_kv/master/routes.h"

namespace varnok_kv::master_kv_router {

using msg_pack::GetSourceKind;
using msg_pack::GetTargetKind;

// A member id with the generation (its node start time) of one incarnation.
struct MemberGeneration {
  std::string member_id;
  std::int64_t generation = 0;
  bool operator==(const MemberGeneration&) const = default;
};
VARNOK_RECORD(MemberGeneration, (member_id, generation))

// ---- PUT side -------------------------------------------------------------------------------------

// Names one PUT in flight: the key and its version id.
struct InflightKey {
  std::string key;
  std::uint64_t millis = 0;
  std::uint32_t counter = 0;

  InflightKey() = default;
  InflightKey(std::string key_, PutId put_id) : key(std::move(key_)), millis(put_id.millis), counter(put_id.counter) {}
  PutId put_id() const { return PutId{millis, counter}; }
  bool operator==(const InflightKey&) const = default;
};

// "(\"key\", millis, counter)"
std::string debug(const InflightKey& key);

struct InflightKeyHash {
  std::size_t operator()(const InflightKey& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.key);
    h ^= std::hash<std::uint64_t>{}(k.millis) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint32_t>{}(k.counter) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

struct InflightPutKeyAdmission {
  std::uint32_t count = 0;   // admitted PUTs of the key, at least 1
  bool create_only = false;  // admitted with reject_if_exists: then count is 1
};

using AdmissionMap = varnok_util::ShardedMap<std::string, InflightPutKeyAdmission>;

// Releases one admission of its key. The key's entry goes with its last admission.
void release_inflight_put_key_count_map(AdmissionMap& admissions, const std::string& key);

// One admission of a key, released on destruction while armed.
class InflightPutKeyReservation {
 public:
  InflightPutKeyReservation(std::string key, std::shared_ptr<AdmissionMap> admissions)
      : key_(std::move(key)), admissions_(std::move(admissions)) {}
  InflightPutKeyReservation(InflightPutKeyReservation&& other) noexcept
      : key_(std::move(other.key_)), admissions_(std::move(other.admissions_)), armed_(std::exchange(other.armed_, false)) {}
  InflightPutKeyReservation& operator=(InflightPutKeyReservation&&) = delete;
  InflightPutKeyReservation(const InflightPutKeyReservation&) = delete;
  ~InflightPutKeyReservation() {
    if (armed_) release_inflight_put_key_count_map(*admissions_, key_);
  }

  const std::string& key() const { return key_; }
  bool armed() const { return armed_; }
  // Hands the admission over to whatever keeps the PUT from now on.
  void disarm() { armed_ = false; }

 private:
  std::string key_;
  std::shared_ptr<AdmissionMap> admissions_;
  bool armed_ = true;
};

// Admits one PUT of `key`: KeyAlreadyExists when `reject_if_exists` and the key has a PUT in
// flight or a route; KeyBeingWritten when another PUT is admitted and either this one or that one
// refuses company.
std::expected<InflightPutKeyReservation, KvError> reserve_inflight_put_key(
    const std::shared_ptr<AdmissionMap>& admissions, const RouteTable& routes, const std::string& key,
    bool reject_if_inflight_same_key, bool reject_if_exists);

// The ranges of a PUT: local (the source range is the target) or remote.
struct InflightPutLocal {
  AllocationPtr allocation;
};
struct InflightPutRemote {
  AllocationPtr source;
  AllocationPtr target;
};
using InflightPutAllocation = std::variant<InflightPutLocal, InflightPutRemote>;

class InflightPutInfo {
 public:
  InflightPutInfo(std::string key_, MemberGeneration requester_, MemberGeneration source_, MemberGeneration target_,
                  InflightPutAllocation allocation, std::uint64_t len_, bool persist_to_ssd_)
      : key(std::move(key_)),
        requester(std::move(requester_)),
        source(std::move(source_)),
        target(std::move(target_)),
        len(len_),
        persist_to_ssd(persist_to_ssd_),
        allocation_(std::move(allocation)) {}
  InflightPutInfo(const InflightPutInfo&) = delete;
  InflightPutInfo& operator=(const InflightPutInfo&) = delete;

  const std::string key;
  const MemberGeneration requester;
  const MemberGeneration source;
  const MemberGeneration target;
  const std::uint64_t len;
  const bool persist_to_ssd;

  // Each member once, sorted by id; one member bound to two generations is a broken invariant.
  std::vector<MemberGeneration> participants() const;
  // The ranges; only the first caller gets them.
  std::optional<InflightPutAllocation> take_allocation();

 private:
  std::mutex mu_;
  std::optional<InflightPutAllocation> allocation_;
};

using InflightPutInfoPtr = std::shared_ptr<InflightPutInfo>;

// ---- GET side -------------------------------------------------------------------------------------

// The stage of a GET whose value an SSD owner other than the requester loads.
struct RemoteSsdStage {
  enum class Stage { NotBegun, Begun, Ended };
  std::mutex mu;
  Stage stage = Stage::NotBegun;
  bool requester_revoked = false;
  bool drop_source = false;  // the drop wishes so far, or-ed
};

struct InflightGetFields {
  std::string key;
  MemberGeneration requester;
  std::optional<MemberGeneration> source;
  RoutePtr route;
  PutId put_id;
  AllocationPtr target_allocation;
  AllocationPtr source_allocation;
  std::uint64_t size = 0;
  std::shared_ptr<RemoteSsdStage> remote_ssd_stage;
  std::optional<NodeCacheCapacityReservation> durable_reservation;
  GetSourceKind source_kind = GetSourceKind::Memory;
  GetTargetKind target_kind = GetTargetKind::Temporary;
};

class InflightGetInfo {
 public:
  explicit InflightGetInfo(InflightGetFields fields);
  InflightGetInfo(const InflightGetInfo&) = delete;
  InflightGetInfo& operator=(const InflightGetInfo&) = delete;

  const std::string key;
  const MemberGeneration requester;
  const std::optional<MemberGeneration> source;
  const RoutePtr route;
  const PutId put_id;
  const AllocationPtr target_allocation;
  const AllocationPtr source_allocation;
  const std::uint64_t size;
  const std::shared_ptr<RemoteSsdStage> remote_ssd_stage;
  const GetSourceKind source_kind;
  const GetTargetKind target_kind;
  const std::chrono::steady_clock::time_point started;
  std::atomic<bool> terminal_claimed{false};

  // The requester, then the source when it is another member.
  std::vector<MemberGeneration> participants() const;
  // The node whose memory or SSD copy serves the value (the requester for a local source).
  const std::string& source_node() const;
  // A durable target gives its slot of the route back.
  void release_durable_slot_if_needed() const;
  // The capacity reservation of a durable target; only the first caller gets it.
  std::optional<NodeCacheCapacityReservation> take_durable_reservation();

 private:
  std::mutex durable_mu_;
  std::optional<NodeCacheCapacityReservation> durable_reservation_;
};

using InflightGetInfoPtr = std::shared_ptr<InflightGetInfo>;

struct MemberInflightGetBucket {
  std::mutex mu;
  std::optional<std::int64_t> current_generation;
  std::unordered_map<std::uint64_t, InflightGetInfoPtr> by_get_id;
  bool left = false;
};

using MemberInflightGetBucketPtr = std::shared_ptr<MemberInflightGetBucket>;

class InflightGetTable {
 public:
  // The member's bucket; a new one is bound to `generation` and `left` as given.
  MemberInflightGetBucketPtr bucket_or_insert(const std::string& member, std::int64_t generation, bool left);
  MemberInflightGetBucketPtr bucket(std::string_view member) const;
  // With the bucket's mutex held: removes `get_id` if the bucket is bound to `generation` and the
  // entry is this very record.
  static void remove_current(MemberInflightGetBucket& bucket, std::int64_t generation, std::uint64_t get_id,
                             const InflightGetInfo& record);

  // Admits a GET into the bucket of each participant (which must exist, be bound to the
  // participant's generation and not be left); the error text says which condition failed.
  std::expected<void, std::string> insert(std::uint64_t get_id, const InflightGetInfoPtr& record);
  // The GET if `member` takes part in it and its bucket is not left.
  InflightGetInfoPtr get(std::string_view member, std::uint64_t get_id) const;
  // True for the one call that claims the GET's end; that call takes it out of the buckets.
  bool claim_terminal(std::uint64_t get_id, const InflightGetInfoPtr& record);
  // Every GET started before `cutoff`, for the expiry sweep.
  std::vector<std::pair<std::uint64_t, InflightGetInfoPtr>> started_before(
      std::chrono::steady_clock::time_point cutoff) const;

 private:
  varnok_util::ShardedMap<std::string, MemberInflightGetBucketPtr> buckets_;
};

// What GET done answered and who took part, kept for a while after it.
struct CompletedGetInfo {
  std::uint64_t holder_id = 0;
  GetTargetKind target_kind = GetTargetKind::Temporary;
  std::uint32_t code = 0;
  std::string error_json;
  MemberGeneration requester;
  std::optional<MemberGeneration> source;
};

}  // namespace varnok_kv::master_kv_router
