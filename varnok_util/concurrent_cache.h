// ConcurrentCache: a map from text keys to values, split into segments that each have their own
// lock, whose entries expire a fixed time after they were last written (time to live). Expired
// entries are invisible at once and removed by a sweep of their segment on later writes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnok_util {

template <class V>
class ConcurrentCache {
 public:
  using Clock = std::chrono::steady_clock;

  ConcurrentCache(size_t segments, Clock::duration time_to_live)
      : ttl_(time_to_live), segments_(segments == 0 ? 1 : segments) {}

  // Runs `f(std::optional<V>& slot)` under the key's lock; `slot` holds the live value, if any.
  // A value left in the slot is stored (and its time to live restarts when `f` returns true);
  // an empty slot removes the entry.
  template <class F>
  void update(std::string_view key, Clock::time_point now, F&& f) {
    Segment& seg = segment_for(key);
    std::lock_guard lock(seg.mutex);
    auto it = seg.map.find(key);
    std::optional<V> slot;
    const bool live = it != seg.map.end() && !expired(it->second, now);
    if (live) slot = std::move(it->second.value);
    const bool rewritten = std::invoke(std::forward<F>(f), slot);
    if (!slot) {
      if (it != seg.map.end()) seg.map.erase(it);
    } else if (it == seg.map.end()) {
      seg.map.emplace(std::string(key), Entry{std::move(*slot), now});
    } else {
      it->second.value = std::move(*slot);
      if (rewritten || !live) it->second.written = now;
    }
    sweep_locked(seg, now);
  }

  std::optional<V> get(std::string_view key, Clock::time_point now) const {
    const Segment& seg = segment_for(key);
    std::lock_guard lock(seg.mutex);
    auto it = seg.map.find(key);
    if (it == seg.map.end() || expired(it->second, now)) return std::nullopt;
    return it->second.value;
  }

  // Live and not yet swept entries.
  size_t approximate_size() const {
    size_t n = 0;
    for (const Segment& seg : segments_) {
      std::lock_guard lock(seg.mutex);
      n += seg.map.size();
    }
    return n;
  }

 private:
  struct Entry {
    V value;
    Clock::time_point written;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Segment {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> map;
    Clock::time_point next_sweep{};
  };

  bool expired(const Entry& e, Clock::time_point now) const { return now - e.written >= ttl_; }

  void sweep_locked(Segment& seg, Clock::time_point now) {
    if (now < seg.next_sweep) return;
    seg.next_sweep = now + ttl_ / 2;
    std::erase_if(seg.map, [&](const auto& kv) { return expired(kv.second, now); });
  }

  Segment& segment_for(std::string_view key) { return segments_[Hash{}(key) % segments_.size()]; }
  const Segment& segment_for(std::string_view key) const {
    return segments_[Hash{}(key) % segments_.size()];
  }

  const Clock::duration ttl_;
  std::vector<Segment> segments_;
};

}  // namespace varnok_util
