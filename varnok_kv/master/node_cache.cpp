#include "varnok_kv/master/node_cache.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "varnok_util/log/log.h"

namespace varnok_kv::master_kv_router {

std::string_view removal_cause_name(RemovalCause cause) {
  switch (cause) {
    case RemovalCause::Expired:
      return "Expired";
    case RemovalCause::Explicit:
      return "Explicit";
    case RemovalCause::Replaced:
      return "Replaced";
    case RemovalCause::Size:
      return "Size";
  }
  return "Unknown";
}

namespace {

constexpr std::string_view kLog = "varnok_kv::master_kv_router";

std::uint64_t mix(std::uint64_t h, std::uint64_t seed) {
  h ^= seed;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

constexpr std::array<std::uint64_t, 4> kRowSeeds{0x9e3779b97f4a7c15ULL, 0xbf58476d1ce4e5b9ULL, 0x94d049bb133111ebULL,
                                                 0x2545f4914f6cdd1dULL};

}  // namespace

void NodeCacheController::FrequencySketch::increment(std::uint64_t hash) {
  for (std::size_t row = 0; row < rows_.size(); ++row) {
    auto& counter = rows_[row][mix(hash, kRowSeeds[row]) % kWidth];
    if (counter < kMaxCount) ++counter;
  }
  // Halve every counter after a sample period, so that the sketch follows recent popularity.
  if (++additions_ >= kWidth * 10) {
    additions_ = 0;
    for (auto& row : rows_) {
      for (auto& counter : row) counter = static_cast<std::uint8_t>(counter / 2);
    }
  }
}

std::uint32_t NodeCacheController::FrequencySketch::frequency(std::uint64_t hash) const {
  std::uint32_t least = kMaxCount;
  for (std::size_t row = 0; row < rows_.size(); ++row) {
    least = std::min<std::uint32_t>(least, rows_[row][mix(hash, kRowSeeds[row]) % kWidth]);
  }
  return least;
}

NodeCacheController::NodeCacheController(std::uint64_t max_capacity, Listener listener)
    : max_capacity_(max_capacity), listener_(std::move(listener)) {
  for (auto& seg : segments_) seg.max_weight = max_capacity / kSegments;
}

NodeCacheController::Segment& NodeCacheController::segment_for(std::string_view key, std::uint64_t& hash) {
  hash = std::hash<std::string_view>{}(key);
  return segments_[mix(hash, 0) % kSegments];
}

void NodeCacheController::erase_locked(Segment& seg, std::list<Entry>::iterator it) {
  seg.weight -= it->desc.weight;
  seg.index.erase(it->key);
  seg.lru.erase(it);
}

void NodeCacheController::evict_locked(Segment& seg, std::vector<Removed>& out) {
  while (seg.weight > seg.max_weight && !seg.lru.empty()) {
    auto victim = std::prev(seg.lru.end());
    out.push_back(Removed{victim->key, victim->desc, RemovalCause::Size});
    erase_locked(seg, victim);
  }
}

void NodeCacheController::notify(std::vector<Removed>& removed) const {
  if (!listener_) return;
  for (const auto& r : removed) listener_(r.key, r.desc, r.cause);
}

void NodeCacheController::insert(std::string key, NodeValueReplicaDesc desc) {
  std::vector<Removed> removed;
  {
    std::uint64_t hash = 0;
    Segment& seg = segment_for(key, hash);
    std::lock_guard lock(seg.mu);
    seg.sketch.increment(hash);
    if (auto found = seg.index.find(key); found != seg.index.end()) {
      auto it = found->second;
      removed.push_back(Removed{it->key, it->desc, RemovalCause::Replaced});
      seg.weight -= it->desc.weight;
      it->desc = std::move(desc);
      seg.weight += it->desc.weight;
      seg.lru.splice(seg.lru.begin(), seg.lru, it);
      evict_locked(seg, removed);
    } else if (seg.weight + desc.weight <= seg.max_weight) {
      seg.lru.push_front(Entry{std::move(key), std::move(desc)});
      seg.index.emplace(seg.lru.front().key, seg.lru.begin());
      seg.weight += seg.lru.front().desc.weight;
    } else {
      // Admission: the newcomer must be more popular than every entry it would push out.
      const std::uint32_t candidate = seg.sketch.frequency(hash);
      bool admit = desc.weight <= seg.max_weight;
      std::uint64_t freed = 0;
      std::uint64_t victims_freq = 0;
      auto victim = seg.lru.end();
      while (admit && seg.weight - freed + desc.weight > seg.max_weight) {
        --victim;
        freed += victim->desc.weight;
        victims_freq += seg.sketch.frequency(std::hash<std::string_view>{}(victim->key));
        if (victims_freq >= candidate) admit = false;
      }
      if (!admit) {
        removed.push_back(Removed{std::move(key), std::move(desc), RemovalCause::Size});
      } else {
        while (victim != seg.lru.end()) {
          auto next = std::next(victim);
          removed.push_back(Removed{victim->key, victim->desc, RemovalCause::Size});
          erase_locked(seg, victim);
          victim = next;
        }
        seg.lru.push_front(Entry{std::move(key), std::move(desc)});
        seg.index.emplace(seg.lru.front().key, seg.lru.begin());
        seg.weight += seg.lru.front().desc.weight;
      }
    }
  }
  notify(removed);
}

std::optional<NodeValueReplicaDesc> NodeCacheController::get(std::string_view key) {
  std::uint64_t hash = 0;
  Segment& seg = segment_for(key, hash);
  std::lock_guard lock(seg.mu);
  seg.sketch.increment(hash);
  auto found = seg.index.find(key);
  if (found == seg.index.end()) return std::nullopt;
  seg.lru.splice(seg.lru.begin(), seg.lru, found->second);
  return found->second->desc;
}

bool NodeCacheController::remove(std::string_view key) {
  std::vector<Removed> removed;
  {
    std::uint64_t hash = 0;
    Segment& seg = segment_for(key, hash);
    std::lock_guard lock(seg.mu);
    auto found = seg.index.find(key);
    if (found == seg.index.end()) return false;
    removed.push_back(Removed{found->second->key, found->second->desc, RemovalCause::Explicit});
    erase_locked(seg, found->second);
  }
  notify(removed);
  return true;
}

void NodeCacheController::run_pending_tasks() {
  std::vector<Removed> removed;
  for (auto& seg : segments_) {
    std::lock_guard lock(seg.mu);
    evict_locked(seg, removed);
  }
  notify(removed);
}

void NodeCacheController::set_max_capacity(std::uint64_t max_capacity) {
  max_capacity_.store(max_capacity, std::memory_order_relaxed);
  for (auto& seg : segments_) {
    std::lock_guard lock(seg.mu);
    seg.max_weight = max_capacity / kSegments;
  }
}

std::uint64_t NodeCacheController::weighted_size() const {
  std::uint64_t total = 0;
  for (const auto& seg : segments_) {
    std::lock_guard lock(seg.mu);
    total += seg.weight;
  }
  return total;
}

std::size_t NodeCacheController::entry_count() const {
  std::size_t total = 0;
  for (const auto& seg : segments_) {
    std::lock_guard lock(seg.mu);
    total += seg.lru.size();
  }
  return total;
}

std::uint64_t node_cache_capacity(std::uint64_t total_size) {
  const float product = static_cast<float>(total_size) * 0.8f;
  // 2^64 is exactly representable; anything at or above it does not fit.
  constexpr float kLimit = 18446744073709551616.0f;
  if (!(product > 0.0f)) return 0;  // negative, zero or NaN
  if (product >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

NodeCacheCapacityReservation::~NodeCacheCapacityReservation() {
  if (!reserved_) return;  // moved from
  std::lock_guard lock(reserved_->mu);
  if (reserved_->reserved < bytes_) {
    // Each reservation gives back only what it added, so this cannot happen; a release runs in
    // destructors, where stopping the task is not possible, so it is reported and clamped.
    VARNOK_ERROR(kLog, "cache capacity reservation underflow: node_id={} reserved={} bytes={}", node_id_,
                 reserved_->reserved, bytes_);
    reserved_->reserved = bytes_;
  }
  reserved_->reserved -= bytes_;
  controller_->set_max_capacity(capacity_ > reserved_->reserved ? capacity_ - reserved_->reserved : 0);
}

}  // namespace varnok_kv::master_kv_router
