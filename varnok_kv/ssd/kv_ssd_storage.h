// KvSsdStorage: the owner's SSD store of KV replicas. Each SSD root on a distinct device holds up
// to four fixed-size shard files ("shards/shard-NNNNNN.dat"), each a circular log written and read
// with direct I/O; one store-wide index (SsdRingBuffer) with read pins says where every entry lies.
// Per device: one I/O engine, one writer task (at most 2 writes in flight, 8 queued commands) and
// one reader task (16 reads in flight, 16 queued). Reads are admitted store-wide (256 at once,
// 512 MiB of requested bytes). Entries that a wrapping shard overwrites are announced on the
// eviction channel. The store starts empty at every start.
//
// Every operation holds the store's shutdown guard until it returns; close() stops admission,
// waits (bounded) for the operations in progress, drains the loops and joins the engines.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varnok_framework/channel.h"
#include "varnok_framework/shutdown_gate.h"
#include "varnok_framework/sync.h"
#include "varnok_framework/task.h"
#include "varnok_kv/ssd/hybrid_cache.h"
#include "varnok_kv/ssd/io_engine.h"
#include "varnok_kv/ssd/ssd_ring.h"

namespace varnok_kv::kv_ssd_storage {

using PutId = std::pair<std::uint64_t, std::uint32_t>;

using varnok_kv::config::KvSsdStorageBackend;

struct KvSsdStorageRootLimit {
  std::string path;
  std::uint64_t limit_bytes = 0;
};

// What the store is built from.
struct KvSsdStorageInit {
  std::vector<KvSsdStorageRootLimit> root_limits;
  KvSsdUringMode uring_mode = KvSsdUringMode::SingleBuffer;
  KvSsdStorageBackend backend = KvSsdStorageBackend::Native;
  // Which engine runs the I/O (Auto: io_uring when a ring can be set up).
  SsdIoEngineKind io_engine = SsdIoEngineKind::Auto;
  // Shard files and directories are private to the owner (0600/0700); with a group they are
  // shared with it (0660/0770, group-owned).
  std::optional<gid_t> share_group;
  // How long close() waits for the operations in progress.
  std::chrono::milliseconds close_wait_limit{30000};
};

struct KvSsdStorageDeviceUsage {
  std::string device;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t used_bytes = 0;
  bool operator==(const KvSsdStorageDeviceUsage&) const = default;
};

// One delivered chunk of a chunked load.
struct SsdLoadedChunk {
  std::uint64_t offset = 0;  // within the value
  std::uint64_t addr = 0;    // where its bytes now lie
  std::uint64_t len = 0;     // payload bytes
  bool operator==(const SsdLoadedChunk&) const = default;
};

using EvictionList = std::vector<SsdReplicaEviction>;

// Keeps a persisted entry readable and safe from eviction until it goes.
struct KvSsdPersistGuard {
  std::optional<SsdReadPin> pin;                                 // native store
  std::optional<hybrid_cache::HybridCacheEntry> hybrid_entry = std::nullopt;  // hybrid backend
};

// Something that keeps a load's target range allocated. When given, the store holds it until
// every read into the range has completed, even if the caller gives up on the load first.
using RangeOwner = std::shared_ptr<const void>;

class HybridCacheKvSsdStorage;
struct SsdDeviceWorker;
struct SsdReadAdmission;
struct WriteCommand;
struct ReadTarget;
struct ReadOutput;
struct ReadCommand;

class KvSsdStorage : public std::enable_shared_from_this<KvSsdStorage> {
 public:
  // Builds the store; spawns its loops onto the current runtime.
  static varnok_framework::Task<std::expected<std::shared_ptr<KvSsdStorage>, KvError>> create(KvSsdStorageInit init);
  ~KvSsdStorage();
  KvSsdStorage(const KvSsdStorage&) = delete;
  KvSsdStorage& operator=(const KvSsdStorage&) = delete;

  // Copies `len` bytes from `addr` (before the first wait) into a new entry and returns a guard
  // that pins it. The same key and put id Ready with the same length: a new guard on it.
  varnok_framework::Task<std::expected<KvSsdPersistGuard, KvError>> persist_from_addr(std::string key, PutId put_id,
                                                                                     const void* addr, std::size_t len);
  // Copies the value (of length `len`) into [target_addr, target_addr + target_len).
  varnok_framework::Task<std::expected<void, KvError>> load_into_addr(std::string key, PutId put_id,
                                                                      std::uint64_t target_addr, std::uint64_t len,
                                                                      std::uint64_t target_len, RangeOwner owner = {});
  // The same in chunks of `chunk_size` (rounded up to 512; 0 counts as 1), at most
  // `max_in_flight` reads at once, each delivered chunk announced on `ready_tx` in completion
  // order; `ready_tx` is dropped when the load returns.
  varnok_framework::Task<std::expected<void, KvError>> load_into_addr_chunks(
      std::string key, PutId put_id, std::uint64_t target_addr, std::uint64_t len, std::uint64_t target_len,
      std::uint64_t chunk_size, std::size_t max_in_flight, varnok_framework::Sender<SsdLoadedChunk> ready_tx,
      RangeOwner owner = {});

  // Idempotent; concurrent calls share one outcome.
  varnok_framework::Task<std::expected<void, KvError>> close();
  // The eviction notices; the first call gets the receiver, later calls nothing.
  std::optional<varnok_framework::Receiver<EvictionList>> take_eviction_rx();

  std::vector<KvSsdStorageDeviceUsage> device_usage_snapshot() const;
  // The guarded operations in progress, by name ("persist_from_addr=N load_into_addr=N ...").
  std::string operations_in_flight() const;
  const std::vector<std::string>& device_roots() const noexcept { return device_roots_; }
  // The I/O engine of the first device ("io_uring" or "thread pool"); empty for the hybrid backend.
  std::string io_engine_name() const;

 private:
  KvSsdStorage();
  struct OpGuard;
  std::expected<OpGuard, KvError> shutdown_guard(std::size_t op);
  // The checks every load makes before it reads: the target holds `len`, a readable entry of that
  // length exists. Success pins it.
  std::expected<std::pair<SsdEntryLocation, SsdReadPin>, KvError> pin_for_load(const KvSsdKey& key, std::uint64_t len,
                                                                                std::uint64_t target_len,
                                                                                std::string_view which);
  varnok_framework::Task<std::expected<KvSsdPersistGuard, KvError>> persist_buffer(KvSsdKey key, AlignedBuffer buffer,
                                                                                 std::size_t len);
  std::expected<varnok_framework::Sender<WriteCommand>, KvError> next_write_tx(std::size_t len);
  varnok_framework::Task<std::expected<ReadOutput, KvError>> submit_read_command(ReadTarget target, KvSsdKey key,
                                                                                SsdEntryLocation loc,
                                                                                std::uint64_t file_offset,
                                                                                std::optional<SsdReadPin> pin,
                                                                                RangeOwner owner);
  varnok_framework::Task<std::expected<SsdLoadedChunk, KvError>> load_entry_range_into_addr(
      KvSsdKey key, SsdEntryLocation loc, std::uint64_t offset, std::uint64_t len, std::uint64_t target_addr,
      std::uint64_t target_capacity, RangeOwner owner);
  std::expected<varnok_framework::Sender<ReadCommand>, KvError> read_tx_for_shard(std::uint32_t shard_id);

  std::vector<std::string> device_roots_;
  std::shared_ptr<HybridCacheKvSsdStorage> hybrid_;  // present with the hybrid backend
  std::vector<std::unique_ptr<SsdDeviceWorker>> workers_;
  std::vector<std::uint32_t> shard_devices_;
  std::shared_ptr<SsdReadAdmission> read_admission_;
  std::shared_ptr<KvSsdStorageInner> inner_;
  std::shared_ptr<WriteNotify> write_notify_;
  varnok_framework::ShutdownGate shutdown_gate_;
  std::optional<varnok_framework::WatchSender<bool>> shutdown_tx_;
  std::atomic<std::size_t> next_write_device_{0};
  std::chrono::milliseconds close_wait_limit_{30000};
  std::array<std::atomic<std::size_t>, 3> ops_in_progress_{};

  std::shared_ptr<varnok_framework::AsyncMutex> close_mutex_;
  struct CloseState;
  std::unique_ptr<CloseState> close_state_;

  std::mutex eviction_mu_;
  std::optional<varnok_framework::Receiver<EvictionList>> eviction_rx_;
  std::optional<varnok_framework::Sender<EvictionList>> eviction_tx_;
};

}  // namespace varnok_kv::kv_ssd_storage
