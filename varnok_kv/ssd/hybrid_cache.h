// HybridCache: a small memory/disk cache of byte values under byte keys. The memory tier is an LRU
// per shard, bounded by a weight capacity and gated by an admission filter. The disk tier is a
// file-system device (one preallocated file, direct I/O) split into fixed-size blocks that are
// filled one after another as a log; when the log wraps, the oldest block is reclaimed and the
// entries in it are dropped without notice. Every record on the device carries a checksum of its
// key and value: a record that no longer matches it is reported as corrupt and dropped.
//
// Writes go through the storage writer, which forces the value to disk whatever the memory
// tier's filter says; they complete in the background, `wait_storage` waits for them, and an
// entry becomes visible to `may_contain` once its write has landed. Memory stays bounded: the
// memory tier by its capacity, writes in flight by `max_pending_write_bytes` (beyond it the
// writer refuses). An entry handle keeps its value readable while it is held.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varnok_framework/task.h"

namespace varnok_kv::hybrid_cache {

struct HybridCacheError {
  std::string message;
};

// An open device file in its directory; handed to the cache by `HybridCache::build`.
class FsDevice {
 public:
  struct Options {
    std::filesystem::path dir;
    std::uint64_t capacity_bytes = 0;
    mode_t file_mode = 0600;
    std::optional<gid_t> group = std::nullopt;  // when set, the file is group-owned by it
  };
  // Creates (or truncates) the device file "blocks.dat" in `dir` and sizes it to the capacity.
  static std::expected<FsDevice, HybridCacheError> open(Options options);

  FsDevice(FsDevice&& o) noexcept;
  FsDevice& operator=(FsDevice&&) = delete;
  FsDevice(const FsDevice&) = delete;
  FsDevice& operator=(const FsDevice&) = delete;
  ~FsDevice();

  const std::filesystem::path& path() const noexcept { return path_; }
  std::uint64_t capacity_bytes() const noexcept { return capacity_; }

 private:
  friend class HybridCache;
  FsDevice(std::filesystem::path path, int fd, std::uint64_t capacity)
      : path_(std::move(path)), fd_(fd), capacity_(capacity) {}
  std::filesystem::path path_;
  int fd_;
  std::uint64_t capacity_;
};

struct HybridCacheOptions {
  std::string name;
  struct Memory {
    std::uint64_t capacity = 0;  // in the weigher's units, split evenly over the shards
    std::size_t shards = 1;
    // Empty: the value's length in bytes.
    std::function<std::uint64_t(std::string_view key, std::span<const std::byte> value)> weigher;
    std::function<bool(std::string_view key, std::uint64_t weight)> admission;  // empty: admit all
  } memory;
  struct BlockEngine {
    std::uint64_t block_size = 64 << 20;  // a multiple of 512, at most the device capacity
    std::uint64_t max_pending_write_bytes = 64 << 20;
  } block_engine;
};

struct CachedRecord;

// A key and its value laid out as the device stores them. `stage` copies the value once; the
// storage writer writes that very buffer, and the entry handle reads from it.
class HybridCacheEntry {
 public:
  static std::expected<HybridCacheEntry, HybridCacheError> stage(std::string key, std::span<const std::byte> value);
  explicit HybridCacheEntry(std::shared_ptr<const CachedRecord> record) : record_(std::move(record)) {}
  std::string_view key() const noexcept;
  std::span<const std::byte> value() const noexcept;

 private:
  friend class HybridCache;
  std::shared_ptr<const CachedRecord> record_;
};

class HybridCache {
 public:
  static std::expected<std::shared_ptr<HybridCache>, HybridCacheError> build(HybridCacheOptions options,
                                                                             FsDevice device);
  ~HybridCache();
  HybridCache(const HybridCache&) = delete;
  HybridCache& operator=(const HybridCache&) = delete;

  // The storage writer (on a runtime thread): places the staged entry on the device and starts
  // its write, which completes in a task of that runtime; nothing when the cache is closed, the
  // record does not fit a block, the block to reclaim still has writes in flight or the pending
  // writes would exceed their bound.
  std::optional<HybridCacheEntry> force_insert_to_storage(HybridCacheEntry entry);
  // Completes when no write is in flight.
  varnok_framework::Task<void> wait_storage();
  // Whether a landed write of `key` may still be on the device.
  bool may_contain(std::string_view key) const;
  // The value of `key` from memory, a write in flight or the device; nothing when it is gone.
  // A record that fails its checksum is an error, and is dropped.
  varnok_framework::Task<std::expected<std::optional<HybridCacheEntry>, HybridCacheError>> get(std::string key);
  // Refuses new work, waits for the reads and writes in flight and releases the device.
  // Idempotent.
  varnok_framework::Task<std::expected<void, HybridCacheError>> close();

  // Bytes the memory tier holds, by its weigher.
  std::uint64_t memory_usage() const;

  struct Core;

 private:
  explicit HybridCache(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace varnok_kv::hybrid_cache
