// IdleCache: a segmented concurrent map from key to a shared object, with atomic get-or-create per
// key. An entry expires once it has not been looked up for the idle time AND nobody but the cache
// holds its object, so an object in use (a held permit or lock guard) is never replaced.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace varnok_util {

template <class K, class T, class Hash = std::hash<K>>
class IdleCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IdleCache(Clock::duration idle, std::size_t segments = 64)
      : idle_(idle), segments_(segments == 0 ? 1 : segments) {}

  // The key's live object, or a new one from make() (called under the segment lock, at most once).
  template <class Make>
  std::shared_ptr<T> get_or_insert_with(const K& key, Make&& make) {
    const auto now = Clock::now();
    auto& seg = segments_[Hash{}(key) % segments_.size()];
    std::lock_guard lock(seg.lock);
    if (now >= seg.next_purge) purge(seg, now);
    auto it = seg.entries.find(key);
    if (it != seg.entries.end() && !expired(it->second, now)) {
      it->second.last_use = now;
      return it->second.value;
    }
    std::shared_ptr<T> value = std::invoke(std::forward<Make>(make));
    if (it != seg.entries.end()) {
      it->second = Entry{value, now};
    } else {
      seg.entries.emplace(key, Entry{value, now});
    }
    return value;
  }

  // Entries still stored, expired ones not yet purged included.
  std::size_t stored_count() const {
    std::size_t n = 0;
    for (const auto& seg : segments_) {
      std::lock_guard lock(seg.lock);
      n += seg.entries.size();
    }
    return n;
  }

 private:
  struct Entry {
    std::shared_ptr<T> value;
    Clock::time_point last_use;
  };
  struct Segment {
    mutable std::mutex lock;
    std::unordered_map<K, Entry, Hash> entries;
    Clock::time_point next_purge{};
  };

  // Only the cache may hand out new references (under the segment lock), so a use count of 1 seen
  // here cannot grow behind our back.
  bool expired(const Entry& e, Clock::time_point now) const {
    return now - e.last_use >= idle_ && e.value.use_count() == 1;
  }

  void purge(Segment& seg, Clock::time_point now) {
    std::erase_if(seg.entries, [&](const auto& kv) { return expired(kv.second, now); });
    seg.next_purge = now + idle_;
  }

  Clock::duration idle_;
  std::vector<Segment> segments_;
};

}  // namespace varnok_util
