// ExpiringMap: a segmented concurrent map whose entries expire a fixed time after they were
// written. Expired entries are invisible at once; `take_expired` hands them to the caller, who
// decides what their expiry means (the owner runs it periodically and before decisions that
// depend on it). An explicit removal and a replacement return the value they took out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnok_kv::master_kv_router {

template <class K, class V, class Hash = std::hash<K>>
class ExpiringMap {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ExpiringMap(Clock::duration time_to_live, std::size_t segments = 16)
      : ttl_(time_to_live), segments_(segments == 0 ? 1 : segments) {}

  // The entry this one replaced, expired or not.
  std::optional<V> insert(const K& key, V value) {
    Segment& seg = segment_for(key);
    std::lock_guard lock(seg.mu);
    auto [it, inserted] = seg.map.try_emplace(key, Entry{std::move(value), Clock::now()});
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second.value));
    it->second = Entry{std::move(value), Clock::now()};
    return old;
  }
  std::optional<V> get(const K& key) const {
    const Segment& seg = segment_for(key);
    std::lock_guard lock(seg.mu);
    auto it = seg.map.find(key);
    if (it == seg.map.end() || expired(it->second, Clock::now())) return std::nullopt;
    return it->second.value;
  }
  // Removes a live entry; an expired one stays for `take_expired`.
  std::optional<V> remove(const K& key) {
    Segment& seg = segment_for(key);
    std::lock_guard lock(seg.mu);
    auto it = seg.map.find(key);
    if (it == seg.map.end() || expired(it->second, Clock::now())) return std::nullopt;
    std::optional<V> out(std::move(it->second.value));
    seg.map.erase(it);
    return out;
  }
  std::vector<std::pair<K, V>> take_expired() {
    const auto now = Clock::now();
    std::vector<std::pair<K, V>> out;
    for (Segment& seg : segments_) {
      std::lock_guard lock(seg.mu);
      for (auto it = seg.map.begin(); it != seg.map.end();) {
        if (!expired(it->second, now)) {
          ++it;
          continue;
        }
        out.emplace_back(it->first, std::move(it->second.value));
        it = seg.map.erase(it);
      }
    }
    return out;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const Segment& seg : segments_) {
      std::lock_guard lock(seg.mu);
      n += seg.map.size();
    }
    return n;
  }
  Clock::duration time_to_live() const { return ttl_; }

 private:
  struct Entry {
    V value;
    Clock::time_point written;
  };
  struct Segment {
    mutable std::mutex mu;
    std::unordered_map<K, Entry, Hash> map;
  };
  bool expired(const Entry& e, Clock::time_point now) const { return now - e.written >= ttl_; }
  Segment& segment_for(const K& key) { return segments_[Hash{}(key) % segments_.size()]; }
  const Segment& segment_for(const K& key) const { return segments_[Hash{}(key) % segments_.size()]; }

  Clock::duration ttl_;
  std::vector<Segment> segments_;
};

}  // namespace varnok_kv::master_kv_router
