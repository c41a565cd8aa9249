#include "varnok_kv/master/inflight.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "varnok_framework/panic.h"
#include "varnok_framework/text.h"

namespace varnok_kv::master_kv_router {

using varnok_framework::panic;

std::string debug(const InflightKey& key) { return fmt::format("({}, {}, {})", varnok_framework::quoted(key.key), key.millis, key.counter); }

void release_inflight_put_key_count_map(AdmissionMap& admissions, const std::string& key) {
  admissions.with_entry(key, [](auto& slot) {
    InflightPutKeyAdmission* admission = slot.get();
    if (admission == nullptr) return;
    if (admission->count == 0) panic("inflight put admission count must remain positive");
    if (admission->count > 1 && admission->create_only) panic("create-only put admission must remain exclusive");
    if (admission->count == 1) {
      slot.erase();
    } else {
      --admission->count;
    }
  });
}

std::expected<InflightPutKeyReservation, KvError> reserve_inflight_put_key(
    const std::shared_ptr<AdmissionMap>& admissions, const RouteTable& routes, const std::string& key,
    bool reject_if_inflight_same_key, bool reject_if_exists) {
  auto admitted = admissions->with_entry(key, [&](auto& slot) -> std::expected<void, KvError> {
    if (InflightPutKeyAdmission* admission = slot.get()) {
      if (reject_if_exists) return std::unexpected(KvError(ApiError::KeyAlreadyExists{key}));
      if (reject_if_inflight_same_key || admission->create_only) {
        return std::unexpected(KvError(ApiError::KeyBeingWritten{key}));
      }
      if (admission->count == std::numeric_limits<std::uint32_t>::max()) {
        panic("inflight put admission count overflow");
      }
      ++admission->count;
      return {};
    }
    // Lock order: the admission shard, then a routes shard.
    if (reject_if_exists && routes.contains(key)) return std::unexpected(KvError(ApiError::KeyAlreadyExists{key}));
    slot.insert(InflightPutKeyAdmission{1, reject_if_exists});
    return {};
  });
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  return InflightPutKeyReservation(key, admissions);
}

std::vector<MemberGeneration> InflightPutInfo::participants() const {
  std::vector<MemberGeneration> out{requester, source, target};
  std::sort(out.begin(), out.end(),
            [](const MemberGeneration& a, const MemberGeneration& b) { return a.member_id < b.member_id; });
  std::vector<MemberGeneration> unique;
  for (auto& m : out) {
    if (!unique.empty() && unique.back().member_id == m.member_id) {
      if (unique.back().generation != m.generation) {
        panic("one inflight PUT cannot bind one member to multiple generations");
      }
      continue;
    }
    unique.push_back(std::move(m));
  }
  return unique;
}

std::optional<InflightPutAllocation> InflightPutInfo::take_allocation() {
  std::lock_guard lock(mu_);
  return std::exchange(allocation_, std::nullopt);
}

InflightGetInfo::InflightGetInfo(InflightGetFields f)
    : key(std::move(f.key)),
      requester(std::move(f.requester)),
      source(std::move(f.source)),
      route(std::move(f.route)),
      put_id(f.put_id),
      target_allocation(std::move(f.target_allocation)),
      source_allocation(std::move(f.source_allocation)),
      size(f.size),
      remote_ssd_stage(std::move(f.remote_ssd_stage)),
      source_kind(f.source_kind),
      target_kind(f.target_kind),
      started(std::chrono::steady_clock::now()) {
  if (f.durable_reservation) durable_reservation_.emplace(std::move(*f.durable_reservation));
}

std::vector<MemberGeneration> InflightGetInfo::participants() const {
  std::vector<MemberGeneration> out{requester};
  if (source && source->member_id != requester.member_id) out.push_back(*source);
  return out;
}

void InflightGetInfo::release_durable_slot_if_needed() const {
  if (target_kind == GetTargetKind::Durable) route->release_durable_get_slot();
}

const std::string& InflightGetInfo::source_node() const { return source ? source->member_id : requester.member_id; }

std::optional<NodeCacheCapacityReservation> InflightGetInfo::take_durable_reservation() {
  std::lock_guard lock(durable_mu_);
  if (!durable_reservation_) return std::nullopt;
  std::optional<NodeCacheCapacityReservation> out(std::move(*durable_reservation_));
  durable_reservation_.reset();
  return out;
}

MemberInflightGetBucketPtr InflightGetTable::bucket_or_insert(const std::string& member, std::int64_t generation,
                                                              bool left) {
  return buckets_.get_or_insert_with(member, [&] {
    auto bucket = std::make_shared<MemberInflightGetBucket>();
    bucket->current_generation = generation;
    bucket->left = left;
    return bucket;
  });
}

MemberInflightGetBucketPtr InflightGetTable::bucket(std::string_view member) const {
  return buckets_.get(member).value_or(nullptr);
}

void InflightGetTable::remove_current(MemberInflightGetBucket& bucket, std::int64_t generation, std::uint64_t get_id,
                                      const InflightGetInfo& record) {
  if (bucket.current_generation != generation) return;
  auto it = bucket.by_get_id.find(get_id);
  if (it == bucket.by_get_id.end() || it->second.get() != &record) return;
  bucket.by_get_id.erase(it);
}

namespace {

std::vector<MemberGeneration> sorted_participants(const InflightGetInfo& record) {
  auto participants = record.participants();
  std::sort(participants.begin(), participants.end(),
            [](const MemberGeneration& a, const MemberGeneration& b) { return a.member_id < b.member_id; });
  return participants;
}

}  // namespace

std::expected<void, std::string> InflightGetTable::insert(std::uint64_t get_id, const InflightGetInfoPtr& record) {
  const auto participants = sorted_participants(*record);
  if (participants.empty() || participants.size() > 2) {
    panic("an inflight GET must have one or two member participants");
  }
  std::vector<MemberInflightGetBucketPtr> buckets;
  for (const auto& p : participants) {
    auto b = bucket(p.member_id);
    if (!b) return std::unexpected(fmt::format("member {} generation {} has no inflight bucket", p.member_id, p.generation));
    buckets.push_back(std::move(b));
  }
  std::vector<std::unique_lock<std::mutex>> locks;
  for (auto& b : buckets) locks.emplace_back(b->mu);
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const auto& p = participants[i];
    const auto& b = *buckets[i];
    if (b.current_generation != p.generation) {
      return std::unexpected(fmt::format(
          "member {} generation changed during inflight admission: expected={} actual={}", p.member_id,
          p.generation, b.current_generation ? fmt::format("Some({})", *b.current_generation) : "None"));
    }
    if (b.left) {
      return std::unexpected(
          fmt::format("member {} generation {} departed during inflight admission", p.member_id, p.generation));
    }
  }
  for (auto& b : buckets) {
    if (!b->by_get_id.emplace(get_id, record).second) panic(fmt::format("duplicate inflight get id {}", get_id));
  }
  while (!locks.empty()) locks.pop_back();  // unlock in reverse order
  return {};
}

InflightGetInfoPtr InflightGetTable::get(std::string_view member, std::uint64_t get_id) const {
  auto b = bucket(member);
  if (!b) return nullptr;
  std::lock_guard lock(b->mu);
  if (b->left) return nullptr;
  auto it = b->by_get_id.find(get_id);
  return it == b->by_get_id.end() ? nullptr : it->second;
}

bool InflightGetTable::claim_terminal(std::uint64_t get_id, const InflightGetInfoPtr& record) {
  if (record->terminal_claimed.exchange(true, std::memory_order_acq_rel)) return false;
  const auto participants = sorted_participants(*record);
  std::vector<std::pair<MemberInflightGetBucketPtr, std::int64_t>> buckets;
  for (const auto& p : participants) {
    if (auto b = bucket(p.member_id)) buckets.emplace_back(std::move(b), p.generation);
  }
  std::vector<std::unique_lock<std::mutex>> locks;
  for (auto& [b, generation] : buckets) locks.emplace_back(b->mu);
  for (auto& [b, generation] : buckets) remove_current(*b, generation, get_id, *record);
  while (!locks.empty()) locks.pop_back();
  return true;
}

std::vector<std::pair<std::uint64_t, InflightGetInfoPtr>> InflightGetTable::started_before(
    std::chrono::steady_clock::time_point cutoff) const {
  std::vector<MemberInflightGetBucketPtr> all;
  buckets_.for_each([&](const std::string&, const MemberInflightGetBucketPtr& b) { all.push_back(b); });
  std::vector<std::pair<std::uint64_t, InflightGetInfoPtr>> out;
  std::unordered_set<const InflightGetInfo*> seen;  // a GET of two members sits in both buckets
  for (const auto& b : all) {
    std::lock_guard lock(b->mu);
    for (const auto& [get_id, record] : b->by_get_id) {
      if (record->started < cutoff && seen.insert(record.get()).second) out.emplace_back(get_id, record);
    }
  }
  return out;
}

}  // namespace varnok_kv::master_kv_router
