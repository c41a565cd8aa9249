// A concurrent hash map split into 16 shards, each behind its own reader-writer lock; every
// operation holds one shard's lock only.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fabric_lib {

template <class K, class V, class H = std::hash<K>>
class ShardedMap {
 public:
  // The value replaced, if any.
  std::optional<V> insert(const K& key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    if (inserted) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }
  std::optional<V> remove(const K& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    s.map.erase(it);
    return v;
  }
  // Runs f(const V*) (null when absent) under the shard's read lock.
  template <class F>
  decltype(auto) with_shared(const K& key, F&& f) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    return std::invoke(std::forward<F>(f), it == s.map.end() ? nullptr : &it->second);
  }
  bool contains(const K& key) const {
    return with_shared(key, [](const V* v) { return v != nullptr; });
  }
  // Removes and returns every entry.
  std::vector<std::pair<K, V>> drain() {
    std::vector<std::pair<K, V>> out;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      for (auto& kv : s.map) out.emplace_back(kv.first, std::move(kv.second));
      s.map.clear();
    }
    return out;
  }
  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, H> map;
  };
  Shard& shard(const K& key) { return shards_[H{}(key) % shards_.size()]; }
  const Shard& shard(const K& key) const { return shards_[H{}(key) % shards_.size()]; }

  std::array<Shard, 16> shards_;
};

}  // namespace fabric_lib
