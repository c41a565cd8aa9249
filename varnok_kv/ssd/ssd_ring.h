// The in-memory index of every shard file of the store: each shard is a circular log of entries
// addressed by ever-growing logical positions (file offset = position mod capacity). Writes
// reserve space at the head; when a shard wraps, entries below the new tail are evicted unless
// a position is held, by a write in progress (its busy mark) or by a read pin, in which case the
// shard is blocked. The ring does no I/O and never waits; one store-wide mutex guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "varnok_framework/channel.h"
#include "varnok_kv/ssd/ssd_common.h"

namespace varnok_kv::kv_ssd_storage {

// Where an entry lies.
struct SsdEntryLocation {
  std::uint32_t shard_id = 0;
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  std::uint64_t aligned_len = 0;
  std::uint64_t file_offset = 0;
  bool operator==(const SsdEntryLocation&) const = default;
};

enum class SsdEntryState { Writing, Ready };

struct SsdEntry {
  SsdEntryState state = SsdEntryState::Writing;
  SsdEntryLocation loc;
};

// The outcomes of a reservation.
struct SsdWritePlace {
  std::vector<SsdReplicaEviction> evictions;  // Ready entries the placement overwrote, oldest first
  SsdEntryLocation loc;
};
struct SsdAlreadyPersisted {
  std::optional<SsdEntryLocation> pinned;  // present when a read pin was taken for the caller
};
struct SsdBusy {};
using SsdPreparedWrite = std::variant<SsdWritePlace, SsdAlreadyPersisted, SsdBusy>;

class SsdRingBuffer {
 public:
  // One empty shard ring per capacity (each a positive multiple of 512), indexed by shard id.
  explicit SsdRingBuffer(std::vector<std::uint64_t> shard_capacities);

  // Reserves room for `len` bytes of `key` in one of `device_shards` (round robin over the
  // store-wide shard cursor). The new entry is Writing with a busy mark at its start.
  std::expected<SsdPreparedWrite, KvError> reserve(const KvSsdKey& key, std::uint64_t len,
                                                   std::span<const std::uint32_t> device_shards);
  // The end of a write: a successful write whose space is intact turns Ready and is pinned for
  // the writer; otherwise the entry is removed. Returns the pin's location, if one was taken.
  std::optional<SsdEntryLocation> complete_write(const KvSsdKey& key, bool ok);
  // Pins a Ready, intact entry (its start is held until the last pin of the key goes).
  std::optional<SsdEntryLocation> pin_read(const KvSsdKey& key);
  void unpin(const KvSsdKey& key);
  std::optional<SsdEntry> remove_entry(const KvSsdKey& key);
  void remove(const KvSsdKey& key) { (void)remove_entry(key); }
  // True while the bytes at `start` of the shard have not been overwritten.
  bool is_intact(std::uint32_t shard_id, std::uint64_t start) const;

  std::size_t shard_count() const noexcept { return shards_.size(); }
  std::uint64_t capacity(std::uint32_t shard_id) const { return shards_.at(shard_id).capacity_bytes; }
  std::uint64_t used_bytes(std::uint32_t shard_id) const { return shards_.at(shard_id).used_bytes; }
  std::size_t pin_count(const KvSsdKey& key) const;

 private:
  struct OrderEntry {
    KvSsdKey key;
    std::uint64_t start;
  };
  struct ShardRing {
    std::deque<OrderEntry> order;
    std::uint64_t capacity_bytes = 0;
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::uint64_t used_bytes = 0;
    std::map<std::uint64_t, std::uint64_t> held;  // start position -> hold count
  };
  struct PinRecord {
    SsdEntryLocation loc;
    std::uint64_t count = 0;
  };

  void hold(std::uint32_t shard_id, std::uint64_t start);
  void release_hold(std::uint32_t shard_id, std::uint64_t start);

  std::vector<ShardRing> shards_;
  std::unordered_map<KvSsdKey, SsdEntry, KvSsdKeyHash> entries_;
  std::unordered_map<KvSsdKey, PinRecord, KvSsdKeyHash> pins_;
  std::uint64_t next_shard_ = 0;
};

// The store-wide writer wake-up: every read-pin release and write completion signals it. A
// waiting writer reads the counter (mark_seen) before it tries to place its command and then
// waits for a change, so no signal that comes after its attempt is lost.
class WriteNotify {
 public:
  WriteNotify() : tx_(varnok_framework::watch<std::uint64_t>(0).first) {}
  void signal() {
    tx_.send_modify([](std::uint64_t& v) { ++v; });
  }
  varnok_framework::WatchReceiver<std::uint64_t> subscribe() const { return tx_.subscribe(); }

 private:
  varnok_framework::WatchSender<std::uint64_t> tx_;
};

// The ring and the one mutex that guards it, shared by every loop, load and pin of the store.
struct KvSsdStorageInner {
  explicit KvSsdStorageInner(std::vector<std::uint64_t> caps) : ring(std::move(caps)) {}
  std::mutex mu;
  SsdRingBuffer ring;
};

// One taken pin; its end unpins once and signals the writers. Move-only.
class SsdReadPin {
 public:
  // Adopts a pin already taken on `key` (under the ring mutex).
  SsdReadPin(KvSsdKey key, std::shared_ptr<KvSsdStorageInner> inner, std::shared_ptr<WriteNotify> notify)
      : key_(std::move(key)), inner_(std::move(inner)), notify_(std::move(notify)) {}
  SsdReadPin(SsdReadPin&&) noexcept = default;
  SsdReadPin& operator=(SsdReadPin&& o) noexcept;
  SsdReadPin(const SsdReadPin&) = delete;
  SsdReadPin& operator=(const SsdReadPin&) = delete;
  ~SsdReadPin() { release(); }

  const KvSsdKey& key() const noexcept { return key_; }

 private:
  void release() noexcept;
  KvSsdKey key_;
  std::shared_ptr<KvSsdStorageInner> inner_;
  std::shared_ptr<WriteNotify> notify_;
};

}  // namespace varnok_kv::kv_ssd_storage
