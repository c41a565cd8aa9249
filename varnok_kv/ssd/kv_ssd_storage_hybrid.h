// HybridCacheKvSsdStorage: the test-only backend of the SSD store. Instead of shard files and
// per-device loops it keeps every persisted value in a hybrid memory/disk cache whose memory tier
// admits nothing, so each value goes straight to the disk device under "<root>/hybrid". The
// directory is emptied at every start. The cache drops entries on its own (when its block log
// wraps) without telling anyone: there are no eviction notices, and a load of a dropped value
// fails with KeyNotFound. Persists are serialised; loads run beside them and each other. A
// persist guard holds the cache entry, and with it a copy of the value in memory, until it goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "varnok_framework/channel.h"
#include "varnok_framework/task.h"
#include "varnok_kv/ssd/hybrid_cache.h"
#include "varnok_kv/ssd/kv_ssd_storage.h"

namespace varnok_framework {
class AsyncMutex;
}

namespace varnok_kv::kv_ssd_storage {

// The cache's key: the KV key and the put id. Encoded (integers little-endian, no padding) as
// u64 key length, key bytes, u64 first put id part, u32 second part: 20 + n bytes.
struct HybridCacheKvSsdKey {
  std::string key;
  PutId put_id;
  bool operator==(const HybridCacheKvSsdKey&) const = default;

  std::size_t encoded_len() const noexcept { return 20 + key.size(); }
  // Writes the encoding at the start of `out`; false (nothing written) when `out` is too short.
  bool encode_into(std::span<std::byte> out) const noexcept;
  std::string encoded() const;
  // The key of exactly one encoding in `in` (UTF-8 key text), or nothing.
  static std::optional<HybridCacheKvSsdKey> decode(std::span<const std::byte> in);
};

// ApiError::Unknown "hybrid kv ssd {op} failed: {cache error}".
KvError hybrid_cache_error(std::string_view op, const hybrid_cache::HybridCacheError& e);
// ApiError::FileWriteError for `path` at offset 0 with the I/O error's text.
KvError hybrid_cache_file_error(const std::string& path, const varnok_util::IoError& e);

class HybridCacheKvSsdStorage {
 public:
  // The cache's block size, and so the least capacity (64 MiB).
  static constexpr std::uint64_t kBlockSize = 67108864;

  // Empties and recreates "<root>/hybrid" and builds the cache on a device of the root's limit.
  static std::expected<std::shared_ptr<HybridCacheKvSsdStorage>, KvError> create(const KvSsdStorageRootLimit& root,
                                                                                const SsdFileModes& modes);
  ~HybridCacheKvSsdStorage();
  HybridCacheKvSsdStorage(const HybridCacheKvSsdStorage&) = delete;
  HybridCacheKvSsdStorage& operator=(const HybridCacheKvSsdStorage&) = delete;

  // Copies the value before the first wait, then writes it to disk and waits until it landed.
  // The same key and put id again with the same length writes it again and counts it once.
  varnok_framework::Task<std::expected<KvSsdPersistGuard, KvError>> persist_from_addr(std::string key, PutId put_id,
                                                                                     const void* addr,
                                                                                     std::size_t len);
  varnok_framework::Task<std::expected<void, KvError>> load_into_addr(std::string key, PutId put_id,
                                                                      std::uint64_t target_addr, std::uint64_t len,
                                                                      std::uint64_t target_len);
  // Copies the value in chunks of `chunk_size` (0 counts as 1, rounded up to 512), announcing each
  // on `ready_tx` (waiting for room) in offset order; `ready_tx` is dropped when the load returns.
  varnok_framework::Task<std::expected<void, KvError>> load_into_addr_chunks(
      std::string key, PutId put_id, std::uint64_t target_addr, std::uint64_t len, std::uint64_t target_len,
      std::uint64_t chunk_size, varnok_framework::Sender<SsdLoadedChunk> ready_tx);
  // Removes the key from the index (and its length from the used bytes), if it is there.
  void forget_entry(const HybridCacheKvSsdKey& key);
  // Closes the cache; a second call does nothing.
  varnok_framework::Task<std::expected<void, KvError>> close();

  const std::string& root_dir() const noexcept { return root_dir_; }
  std::uint64_t capacity_bytes() const noexcept { return capacity_bytes_; }
  std::uint64_t used_bytes() const noexcept { return used_bytes_.load(); }

 private:
  HybridCacheKvSsdStorage(std::string root_dir, std::shared_ptr<hybrid_cache::HybridCache> cache,
                          std::uint64_t capacity);
  varnok_framework::Task<std::expected<KvSsdPersistGuard, KvError>> persist_vec_locked(HybridCacheKvSsdKey key,
                                                                                      hybrid_cache::HybridCacheEntry
                                                                                          staged);
  varnok_framework::Task<std::expected<hybrid_cache::HybridCacheEntry, KvError>> load_entry(std::string key,
                                                                                          PutId put_id,
                                                                                          std::uint64_t len);

  // Hashes with a seed of its own, drawn when the index is made.
  struct KeyHash {
    std::size_t seed;
    std::size_t operator()(const HybridCacheKvSsdKey& k) const noexcept;
  };

  std::string root_dir_;
  std::shared_ptr<hybrid_cache::HybridCache> cache_;
  std::shared_ptr<varnok_framework::AsyncMutex> persist_lock_;
  std::mutex index_mu_;
  std::unordered_map<HybridCacheKvSsdKey, std::uint64_t, KeyHash> index_;
  std::atomic<std::uint64_t> used_bytes_{0};
  std::uint64_t capacity_bytes_;
  std::atomic<bool> closed_{false};
};

}  // namespace varnok_kv::kv_ssd_storage
