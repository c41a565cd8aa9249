// AutoCleanMap: a concurrent map from keys to shared values whose entries remove themselves. The
// first request for a key creates its value; later requests share it while any handle lives; the
// last handle's destruction removes the key and destroys the value. The map never keeps a value
// alive: its slots hold weak references.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "varnok_framework/uuid_v4.h"

namespace varnok_framework::auto_clean_map {

namespace detail {

inline std::size_t shard_count() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::bit_ceil(static_cast<std::size_t>(cpus == 0 ? 1 : cpus) * 4);
}

template <class V>
struct StoredEntry {
  template <class... A>
  explicit StoredEntry(boost::uuids::uuid id_, A&&... args)
      : value(std::forward<A>(args)...), id(id_) {}
  V value;
  boost::uuids::uuid id;
};

template <class K, class V, class Hash>
struct Table {
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<K, std::weak_ptr<StoredEntry<V>>, Hash> slots;
  };

  Table() : shards(shard_count()), seed(std::random_device{}()) {}

  Shard& shard_of(const K& key) {
    // Keyed mix so that the shard choice cannot be steered by chosen keys.
    std::uint64_t h = Hash{}(key) ^ seed;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return shards[h & (shards.size() - 1)];
  }

  std::vector<Shard> shards;
  std::uint64_t seed;
};

}  // namespace detail

template <class K, class V, class Hash = std::hash<K>>
class AutoCleanMapEntry;

template <class K, class V, class Hash = std::hash<K>>
class AutoCleanMap {
 public:
  using Entry = AutoCleanMapEntry<K, V, Hash>;

  AutoCleanMap() : table_(std::make_shared<TableT>()) {}

  // The live value of `key`, made with `init` when there is none; `created` is true exactly when
  // this call made it. `init` runs under the shard's exclusive lock: it must be short and must not
  // use this map. When it throws, the key stays as it was and the exception reaches the caller.
  template <class F>
  std::pair<Entry, bool> get_or_init_with(K key, F&& init) {
    auto& shard = table_->shard_of(key);
    std::unique_lock lock(shard.lock);
    auto it = shard.slots.find(key);
    if (it != shard.slots.end()) {
      if (auto stored = it->second.lock()) {
        lock.unlock();
        return {Entry(std::move(key), std::move(stored), table_), false};
      }
      auto stored = std::make_shared<Stored>(new_uuid_v4(), std::invoke(init));
      it->second = stored;
      lock.unlock();
      return {Entry(std::move(key), std::move(stored), table_), true};
    }
    auto stored = std::make_shared<Stored>(new_uuid_v4(), std::invoke(init));
    shard.slots.emplace(key, stored);
    lock.unlock();
    return {Entry(std::move(key), std::move(stored), table_), true};
  }

  Entry get_or_init(K key) {
    return get_or_init_with(std::move(key), [] { return V{}; }).first;
  }

  // A new handle of the key's live value, or nullopt; never creates or removes.
  std::optional<Entry> get_existing(const K& key) const {
    auto stored = lookup(key);
    if (!stored) return std::nullopt;
    return Entry(key, std::move(stored), table_);
  }

  // f(value) for the key's live value, called with no lock held, or nullopt.
  template <class F>
  auto with_existing(const K& key, F&& f) const
      -> std::optional<std::invoke_result_t<F, const V&>> {
    auto stored = lookup(key);
    if (!stored) return std::nullopt;
    return std::invoke(std::forward<F>(f), std::as_const(stored->value));
  }

  // f(key, value) over every live entry, shard by shard. f runs under the shard's shared lock and
  // must not call an operation of this map that locks exclusively.
  template <class F>
  auto snapshot_map(F&& f) const -> std::vector<std::invoke_result_t<F, const K&, const V&>> {
    std::vector<std::invoke_result_t<F, const K&, const V&>> out;
    for (auto& shard : table_->shards) {
      std::shared_lock lock(shard.lock);
      for (const auto& [key, weak] : shard.slots) {
        if (auto stored = weak.lock()) out.push_back(std::invoke(f, key, std::as_const(stored->value)));
      }
    }
    return out;
  }

 private:
  using Stored = detail::StoredEntry<V>;
  using TableT = detail::Table<K, V, Hash>;

  std::shared_ptr<Stored> lookup(const K& key) const {
    auto& shard = table_->shard_of(key);
    std::shared_lock lock(shard.lock);
    auto it = shard.slots.find(key);
    return it == shard.slots.end() ? nullptr : it->second.lock();
  }

  std::shared_ptr<TableT> table_;
};

// A handle of one live value. Copies share the value; the last one to go removes the key.
template <class K, class V, class Hash>
class AutoCleanMapEntry {
 public:
  AutoCleanMapEntry(const AutoCleanMapEntry&) = default;
  AutoCleanMapEntry(AutoCleanMapEntry&&) noexcept = default;
  AutoCleanMapEntry& operator=(const AutoCleanMapEntry& other) {
    if (this != &other) {
      AutoCleanMapEntry copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  AutoCleanMapEntry& operator=(AutoCleanMapEntry&& other) noexcept {
    if (this != &other) {
      release();
      key_ = std::move(other.key_);
      stored_ = std::move(other.stored_);
      table_ = std::move(other.table_);
      id_ = other.id_;
    }
    return *this;
  }
  ~AutoCleanMapEntry() { release(); }

  const K& key() const { return key_; }
  const V& value() const { return stored_->value; }
  const V& operator*() const { return stored_->value; }
  const V* operator->() const { return &stored_->value; }
  // The instance id drawn when the value was made; a re-created key gets a new one.
  const boost::uuids::uuid& id() const { return id_; }

 private:
  friend class AutoCleanMap<K, V, Hash>;
  using Stored = detail::StoredEntry<V>;
  using TableT = detail::Table<K, V, Hash>;

  AutoCleanMapEntry(K key, std::shared_ptr<Stored> stored, const std::shared_ptr<TableT>& table)
      : key_(std::move(key)), stored_(std::move(stored)), table_(table), id_(stored_->id) {}

  // Removes the key's slot when this is the value's last handle; the value itself goes when
  // stored_ is reset, after the shard lock is released.
  void release() noexcept {
    if (!stored_) return;
    if (auto table = table_.lock()) {
      auto& shard = table->shard_of(key_);
      std::unique_lock lock(shard.lock);
      auto it = shard.slots.find(key_);
      if (it != shard.slots.end() && !it->second.owner_before(stored_) &&
          !stored_.owner_before(it->second) && stored_->id == id_ && stored_.use_count() == 1) {
        shard.slots.erase(it);
      }
    }
    stored_.reset();
    table_.reset();
  }

  K key_;
  std::shared_ptr<Stored> stored_;
  std::weak_ptr<TableT> table_;
  boost::uuids::uuid id_;
};

}  // namespace varnok_framework::auto_clean_map
