// ShardedMap: a concurrent hash map split into shards, each behind its own reader-writer lock.
// Every operation locks one shard only, for the single step it names, so a callback given to an
// operation must not take another lock of the same map (locks of other maps, in a fixed order, are
// the caller's business). Text keys are looked up by std::string_view without a copy.
#pragma once

#include <bit>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnok_util {

// Hashes std::string and std::string_view alike, so that maps keyed by text take views.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

namespace sharded_map_detail {
template <class K>
struct DefaultHash {
  using type = std::hash<K>;
};
template <>
struct DefaultHash<std::string> {
  using type = TextHash;
};
template <class K>
struct DefaultEq {
  using type = std::equal_to<K>;
};
template <>
struct DefaultEq<std::string> {
  using type = std::equal_to<>;
};
}  // namespace sharded_map_detail

inline std::size_t default_shard_count() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::bit_ceil(static_cast<std::size_t>(cpus == 0 ? 1 : cpus) * 4);
}

template <class K, class V, class Hash = typename sharded_map_detail::DefaultHash<K>::type,
          class Eq = typename sharded_map_detail::DefaultEq<K>::type>
class ShardedMap {
 public:
  using Map = std::unordered_map<K, V, Hash, Eq>;

  // The key's place in its shard, while the shard is write-locked.
  class Slot {
   public:
    V* get() {
      auto it = map_.find(key_);
      return it == map_.end() ? nullptr : &it->second;
    }
    V& insert(V value) { return map_.insert_or_assign(K(key_), std::move(value)).first->second; }
    std::optional<V> erase() {
      auto it = map_.find(key_);
      if (it == map_.end()) return std::nullopt;
      std::optional<V> out(std::move(it->second));
      map_.erase(it);
      return out;
    }

   private:
    friend class ShardedMap;
    Slot(Map& map, const K& key) : map_(map), key_(key) {}
    Map& map_;
    const K& key_;
  };

  explicit ShardedMap(std::size_t shards = default_shard_count()) : shards_(shards == 0 ? 1 : shards) {}
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  template <class Q>
  std::optional<V> get(const Q& key) const {
    return with_read(key, [](const V* v) { return v == nullptr ? std::nullopt : std::optional<V>(*v); });
  }
  template <class Q>
  bool contains(const Q& key) const {
    return with_read(key, [](const V* v) { return v != nullptr; });
  }
  // f(const V*), null when absent, under the shard's read lock.
  template <class Q, class F>
  decltype(auto) with_read(const Q& key, F&& f) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    return std::invoke(std::forward<F>(f), it == s.map.end() ? static_cast<const V*>(nullptr) : &it->second);
  }
  // f(Slot&) under the shard's write lock: look the key up, insert, change or erase it.
  template <class F>
  decltype(auto) with_entry(const K& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    Slot slot(s.map, key);
    return std::invoke(std::forward<F>(f), slot);
  }
  // The value replaced, if any.
  std::optional<V> insert(const K& key, V value) {
    return with_entry(key, [&](Slot& slot) {
      std::optional<V> old = slot.erase();
      slot.insert(std::move(value));
      return old;
    });
  }
  // A copy of the key's value, made by make() under the write lock when absent.
  template <class Make>
  V get_or_insert_with(const K& key, Make&& make) {
    if (auto found = get(key)) return std::move(*found);
    return with_entry(key, [&](Slot& slot) -> V {
      if (V* v = slot.get()) return *v;
      return slot.insert(std::invoke(std::forward<Make>(make)));
    });
  }
  template <class Q>
  std::optional<V> remove(const Q& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }
  // Removes the key only when pred(const V&) holds under the write lock; the removed value.
  template <class Q, class P>
  std::optional<V> remove_if(const Q& key, P&& pred) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || !std::invoke(std::forward<P>(pred), std::as_const(it->second))) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }
  // f(const K&, const V&) over every entry, each shard under its read lock in turn.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }
  // Removes and returns every entry, each shard under its write lock in turn.
  std::vector<std::pair<K, V>> drain() {
    std::vector<std::pair<K, V>> out;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      for (auto& [k, v] : s.map) out.emplace_back(k, std::move(v));
      s.map.clear();
    }
    return out;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    Map map;
  };
  template <class Q>
  std::size_t index(const Q& key) const {
    return Hash{}(key) % shards_.size();
  }
  template <class Q>
  Shard& shard(const Q& key) {
    return shards_[index(key)];
  }
  template <class Q>
  const Shard& shard(const Q& key) const {
    return shards_[index(key)];
  }

  std::vector<Shard> shards_;
};

}  // namespace varnok_util
