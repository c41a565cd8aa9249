#include "varnok_kv/ssd/hybrid_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "varnok_framework/notify_state.h"
#include "varnok_framework/runtime.h"
#include "varnok_kv/ssd/io_engine.h"
#include "varnok_kv/ssd/ssd_common.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::hybrid_cache {

namespace fw = varnok_framework;
using kv_ssd_storage::AlignedBuffer;
using kv_ssd_storage::kSsdIoAlign;
using kv_ssd_storage::ShardFile;
using kv_ssd_storage::UringIoEngine;

namespace {

constexpr std::string_view kLogTarget = "varnok_kv::hybrid_cache";
constexpr std::uint32_t kRecordMagic = 0x32434856;  // "VHC2"

// What precedes the key and the value of a record on the device. The device is recreated at
// every start, so the record is in host byte order. The checksum covers the header (with the
// checksum field zero), the key and the value.
struct RecordHeader {
  std::uint32_t magic;
  std::uint32_t key_len;
  std::uint64_t value_len;
  std::uint32_t checksum;
  std::uint32_t reserved;
  std::uint64_t reserved2;
};
static_assert(sizeof(RecordHeader) == 32);

std::uint32_t record_checksum(RecordHeader h, const std::byte* rest, std::uint64_t rest_len) {
  h.checksum = 0;
  uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(&h), sizeof h);
  return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(rest), rest_len));
}

HybridCacheError os_failure(std::string_view what, const std::filesystem::path& path, int err) {
  return HybridCacheError{fmt::format("{} {}: {}", what, path.string(), std::system_category().message(err))};
}

// Transparent hashing, so that lookups by string_view allocate nothing.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
};

}  // namespace

// The record as it lies on the device: header, key, value, zeros up to the 512-byte unit.
struct CachedRecord {
  std::string key;
  std::shared_ptr<const AlignedBuffer> buffer;
  std::uint64_t value_len = 0;

  std::span<const std::byte> value() const {
    return {buffer->data() + sizeof(RecordHeader) + key.size(), static_cast<std::size_t>(value_len)};
  }
};

std::string_view HybridCacheEntry::key() const noexcept { return record_->key; }
std::span<const std::byte> HybridCacheEntry::value() const noexcept { return record_->value(); }

std::expected<HybridCacheEntry, HybridCacheError> HybridCacheEntry::stage(std::string key,
                                                                          std::span<const std::byte> value) {
  if (key.size() > UINT32_MAX) return std::unexpected(HybridCacheError{"key longer than 4 GiB"});
  const std::uint64_t head = sizeof(RecordHeader) + key.size();
  std::uint64_t total;
  if (__builtin_add_overflow(head, value.size(), &total)) {
    return std::unexpected(HybridCacheError{"record length overflow"});
  }
  auto aligned = kv_ssd_storage::align_ssd_io_len(total);
  if (!aligned) return std::unexpected(HybridCacheError{aligned.error().display()});
  auto buffer = AlignedBuffer::zeroed(static_cast<std::size_t>(*aligned));
  if (!buffer) return std::unexpected(HybridCacheError{buffer.error().display()});
  std::byte* p = buffer->data();
  std::memcpy(p + sizeof(RecordHeader), key.data(), key.size());
  if (!value.empty()) std::memcpy(p + head, value.data(), value.size());
  RecordHeader h{kRecordMagic, static_cast<std::uint32_t>(key.size()), value.size(), 0, 0, 0};
  h.checksum = record_checksum(h, p + sizeof h, total - sizeof h);
  std::memcpy(p, &h, sizeof h);
  auto record = std::make_shared<CachedRecord>();
  record->key = std::move(key);
  record->buffer = std::make_shared<const AlignedBuffer>(std::move(*buffer));
  record->value_len = value.size();
  return HybridCacheEntry(std::move(record));
}

namespace {

// The value length of the record of `key` in `buf`, or why the record is not one.
std::expected<std::uint64_t, std::string> verify_record(std::span<const std::byte> buf, std::string_view key) {
  RecordHeader h;
  if (buf.size() < sizeof h) return std::unexpected("shorter than its header");
  std::memcpy(&h, buf.data(), sizeof h);
  if (h.magic != kRecordMagic) return std::unexpected("bad magic");
  const std::uint64_t room = buf.size() - sizeof h;
  if (h.key_len > room || h.value_len > room - h.key_len) return std::unexpected("lengths exceed the record");
  if (std::string_view(reinterpret_cast<const char*>(buf.data() + sizeof h), h.key_len) != key) {
    return std::unexpected("another key");
  }
  if (record_checksum(h, buf.data() + sizeof h, h.key_len + h.value_len) != h.checksum) {
    return std::unexpected("checksum mismatch");
  }
  return h.value_len;
}

}  // namespace

// ---- the device ---------------------------------------------------------------------------------

std::expected<FsDevice, HybridCacheError> FsDevice::open(Options options) {
  auto path = options.dir / "blocks.dat";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, options.file_mode);
  if (fd < 0) return std::unexpected(os_failure("open", path, errno));
  FsDevice device(std::move(path), fd, options.capacity_bytes);
  // A file left by an earlier run keeps its old mode and owner unless they are set here.
  if (::fchmod(fd, options.file_mode) != 0 ||
      (options.group && ::fchown(fd, static_cast<uid_t>(-1), *options.group) != 0) ||
      ::ftruncate(fd, static_cast<off_t>(options.capacity_bytes)) != 0) {
    return std::unexpected(os_failure("size", device.path_, errno));
  }
  return device;
}

FsDevice::FsDevice(FsDevice&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), capacity_(o.capacity_) {}

FsDevice::~FsDevice() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- the cache ----------------------------------------------------------------------------------

struct HybridCache::Core {
  struct Location {
    std::uint32_t block = 0;
    std::uint64_t generation = 0;  // of the block when the record was placed
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    std::uint64_t seq = 0;  // orders the writes of one key
  };
  struct Block {
    std::uint64_t generation = 0;
    std::uint64_t fill = 0;
    std::uint32_t writes_in_flight = 0;
    std::vector<std::string> keys;  // landed in this generation
  };
  struct MemoryItem {
    std::shared_ptr<const CachedRecord> record;
    std::uint64_t weight;
  };
  struct MemoryShard {
    std::uint64_t capacity = 0;
    std::uint64_t usage = 0;
    std::list<MemoryItem> lru;  // most recent first
    std::unordered_map<std::string_view, std::list<MemoryItem>::iterator> map;
  };
  struct Pending {
    std::uint64_t seq;
    std::shared_ptr<const CachedRecord> record;
  };

  HybridCacheOptions options;
  std::filesystem::path path;
  fw::Notification idle;  // fires whenever a read or write ends

  mutable std::mutex mu;
  std::shared_ptr<UringIoEngine> engine;  // released by close
  bool closed = false;
  std::vector<Block> blocks;
  std::uint32_t current = 0;
  std::uint64_t next_seq = 1;
  std::unordered_map<std::string, Location, KeyHash, std::equal_to<>> index;
  std::unordered_map<std::string, Pending, KeyHash, std::equal_to<>> pending;
  std::uint64_t pending_bytes = 0;
  std::size_t writes_in_flight = 0;
  std::size_t reads_in_flight = 0;
  std::vector<MemoryShard> memory;

  MemoryShard& shard_for(std::string_view key) { return memory[std::hash<std::string_view>{}(key) % memory.size()]; }

  std::shared_ptr<const CachedRecord> memory_lookup(std::string_view key) {
    MemoryShard& s = shard_for(key);
    auto it = s.map.find(key);
    if (it == s.map.end()) return nullptr;
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return it->second->record;
  }

  void memory_remove(std::string_view key) {
    MemoryShard& s = shard_for(key);
    auto it = s.map.find(key);
    if (it == s.map.end()) return;
    s.usage -= it->second->weight;
    auto item = it->second;
    s.map.erase(it);
    s.lru.erase(item);
  }

  void memory_admit(std::shared_ptr<const CachedRecord> record) {
    const std::uint64_t weight = options.memory.weigher(record->key, record->value());
    if (options.memory.admission && !options.memory.admission(record->key, weight)) return;
    MemoryShard& s = shard_for(record->key);
    if (weight > s.capacity) return;
    memory_remove(record->key);
    s.lru.push_front(MemoryItem{std::move(record), weight});
    s.map.emplace(s.lru.front().record->key, s.lru.begin());
    s.usage += weight;
    while (s.usage > s.capacity) {
      s.usage -= s.lru.back().weight;
      s.map.erase(s.lru.back().record->key);
      s.lru.pop_back();
    }
  }

  // Space for a record of `len` bytes in the current block, or in the next one after reclaiming
  // it; nothing while the block to reclaim is still being written.
  std::optional<Location> place(std::uint64_t len) {
    const std::uint64_t block_size = options.block_engine.block_size;
    if (blocks[current].fill + len > block_size) {
      const auto next = static_cast<std::uint32_t>((current + 1) % blocks.size());
      Block& b = blocks[next];
      if (b.writes_in_flight > 0) return std::nullopt;
      std::size_t dropped = 0;
      for (const auto& key : b.keys) {
        auto it = index.find(key);
        if (it != index.end() && it->second.block == next && it->second.generation == b.generation) {
          index.erase(it);
          ++dropped;
        }
      }
      VARNOK_DEBUG(kLogTarget, "hybrid cache {}: reclaimed block {}, {} entries dropped", options.name, next, dropped);
      b.keys.clear();
      b.fill = 0;
      ++b.generation;
      current = next;
    }
    Block& b = blocks[current];
    Location loc{current, b.generation, std::uint64_t{current} * block_size + b.fill, len, next_seq++};
    b.fill += len;
    ++b.writes_in_flight;
    return loc;
  }

  void finish_write(const std::string& key, const Location& loc, bool landed) {
    {
      std::lock_guard lock(mu);
      Block& b = blocks[loc.block];
      --b.writes_in_flight;
      --writes_in_flight;
      pending_bytes -= loc.len;
      if (auto it = pending.find(key); it != pending.end() && it->second.seq == loc.seq) pending.erase(it);
      auto it = index.find(key);
      if (landed && b.generation == loc.generation && (it == index.end() || it->second.seq < loc.seq)) {
        index.insert_or_assign(key, loc);
        b.keys.push_back(key);
      }
    }
    idle.notify_waiters();
  }

  // A record that failed verification will not get better: it leaves the index.
  void drop_corrupt(const std::string& key, const Location& loc) {
    std::lock_guard lock(mu);
    if (auto it = index.find(key); it != index.end() && it->second.seq == loc.seq) index.erase(it);
  }
};

namespace {

using Core = HybridCache::Core;

fw::Task<void> land_write(std::shared_ptr<Core> core, std::string key, Core::Location loc,
                          kv_ssd_storage::IoReceiver rx) {
  auto got = co_await rx.recv();
  bool landed = got && *got && **got == loc.len;
  if (!landed) {
    const std::string why = !got   ? std::string("completion dropped")
                            : !*got ? got->error().message
                                    : fmt::format("short write {} of {}", **got, loc.len);
    VARNOK_WARN(kLogTarget, "hybrid cache {}: write at offset {} failed: {}", core->options.name, loc.offset, why);
  }
  core->finish_write(key, loc, landed);
}

// Counts a read in flight for close; the count falls however the read ends.
struct ReadTicket {
  explicit ReadTicket(std::shared_ptr<Core> c) : core(std::move(c)) {}
  ReadTicket(const ReadTicket&) = delete;
  ReadTicket& operator=(const ReadTicket&) = delete;
  ~ReadTicket() {
    {
      std::lock_guard lock(core->mu);
      --core->reads_in_flight;
    }
    core->idle.notify_waiters();
  }
  std::shared_ptr<Core> core;
};

}  // namespace

std::expected<std::shared_ptr<HybridCache>, HybridCacheError> HybridCache::build(HybridCacheOptions options,
                                                                                 FsDevice device) {
  const auto& block = options.block_engine;
  if (options.memory.shards == 0) return std::unexpected(HybridCacheError{"memory tier needs at least one shard"});
  if (block.block_size == 0 || block.block_size % kSsdIoAlign != 0) {
    return std::unexpected(
        HybridCacheError{fmt::format("block size {} is not a positive multiple of {}", block.block_size, kSsdIoAlign)});
  }
  const std::uint64_t blocks = device.capacity_bytes() / block.block_size;
  if (blocks == 0 || blocks > UINT32_MAX) {
    return std::unexpected(HybridCacheError{
        fmt::format("device capacity {} does not hold a whole number of blocks of {} bytes", device.capacity_bytes(),
                    block.block_size)});
  }
  auto core = std::make_shared<Core>();
  core->path = device.path();
  std::vector<ShardFile> files;
  files.emplace_back(0, std::exchange(device.fd_, -1));
  UringIoEngine::Options engine_options;
  engine_options.threads = 1;
  engine_options.queue_depth = 64;
  engine_options.pool_threads = 2;
  auto engine = UringIoEngine::new_multi(std::move(files), engine_options);
  if (!engine) return std::unexpected(HybridCacheError{engine.error().message});
  core->engine = std::move(*engine);
  core->blocks.resize(blocks);
  core->memory.resize(options.memory.shards);
  for (auto& s : core->memory) s.capacity = options.memory.capacity / options.memory.shards;
  if (!options.memory.weigher) {
    options.memory.weigher = [](std::string_view, std::span<const std::byte> v) { return std::uint64_t{v.size()}; };
  }
  core->options = std::move(options);
  return std::shared_ptr<HybridCache>(new HybridCache(std::move(core)));
}

HybridCache::~HybridCache() = default;

std::optional<HybridCacheEntry> HybridCache::force_insert_to_storage(HybridCacheEntry entry) {
  Core& c = *core_;
  std::shared_ptr<const CachedRecord> record = entry.record_;
  const std::uint64_t len = record->buffer->len();
  std::optional<Core::Location> loc;
  std::shared_ptr<UringIoEngine> engine;
  {
    std::lock_guard lock(c.mu);
    if (c.closed || len > c.options.block_engine.block_size ||
        c.pending_bytes + len > c.options.block_engine.max_pending_write_bytes) {
      return std::nullopt;
    }
    loc = c.place(len);
    if (!loc) return std::nullopt;
    c.pending_bytes += len;
    ++c.writes_in_flight;
    c.pending.insert_or_assign(record->key, Core::Pending{loc->seq, record});
    c.memory_remove(record->key);
    engine = c.engine;
  }
  // The record travels with the request: its buffer stays allocated until the kernel is done.
  const void* data = record->buffer->data();
  auto rx = engine->write_at_async(0, data, len, loc->offset, record);
  if (!rx) {
    VARNOK_WARN(kLogTarget, "hybrid cache {}: write at offset {} not submitted: {}", c.options.name, loc->offset,
                rx.error().message);
    c.finish_write(record->key, *loc, false);
    return std::nullopt;
  }
  fw::spawn(land_write(core_, record->key, *loc, std::move(*rx)));
  return entry;
}

fw::Task<void> HybridCache::wait_storage() {
  Core* c = core_.get();
  auto drained = [c] {
    std::lock_guard lock(c->mu);
    return c->writes_in_flight == 0;
  };
  co_await fw::wait_until(c->idle, drained);
}

bool HybridCache::may_contain(std::string_view key) const {
  std::lock_guard lock(core_->mu);
  return core_->index.find(key) != core_->index.end();
}

std::uint64_t HybridCache::memory_usage() const {
  std::lock_guard lock(core_->mu);
  std::uint64_t n = 0;
  for (const auto& s : core_->memory) n += s.usage;
  return n;
}

fw::Task<std::expected<std::optional<HybridCacheEntry>, HybridCacheError>> HybridCache::get(std::string key) {
  using Out = std::expected<std::optional<HybridCacheEntry>, HybridCacheError>;
  auto core = core_;
  Core::Location loc;
  std::shared_ptr<UringIoEngine> engine;
  {
    std::lock_guard lock(core->mu);
    if (core->closed) co_return std::unexpected(HybridCacheError{fmt::format("cache {} is closed", core->options.name)});
    if (auto hit = core->memory_lookup(key)) co_return HybridCacheEntry(std::move(hit));
    if (auto it = core->pending.find(key); it != core->pending.end()) co_return HybridCacheEntry(it->second.record);
    auto it = core->index.find(key);
    if (it == core->index.end()) co_return Out{std::nullopt};
    loc = it->second;
    engine = core->engine;
    ++core->reads_in_flight;
  }
  ReadTicket ticket(core);
  auto buffer = AlignedBuffer::zeroed(loc.len);
  if (!buffer) co_return std::unexpected(HybridCacheError{buffer.error().display()});
  auto shared = std::make_shared<const AlignedBuffer>(std::move(*buffer));
  void* data = shared->data();
  auto rx = engine->read_at_async(0, data, loc.len, loc.offset, shared);
  engine.reset();
  if (!rx) co_return std::unexpected(HybridCacheError{rx.error().message});
  auto got = co_await rx->recv();
  if (!got) co_return std::unexpected(HybridCacheError{"read completion dropped"});
  if (!*got) co_return std::unexpected(HybridCacheError{got->error().message});
  if (**got != loc.len) co_return std::unexpected(HybridCacheError{fmt::format("short read {} of {}", **got, loc.len)});
  {
    std::lock_guard lock(core->mu);
    // The block was reclaimed (and perhaps rewritten) while the read ran: the entry is gone.
    if (core->blocks[loc.block].generation != loc.generation) co_return Out{std::nullopt};
  }
  auto value_len = verify_record(std::span<const std::byte>(shared->data(), loc.len), key);
  if (!value_len) {
    core->drop_corrupt(key, loc);
    VARNOK_WARN(kLogTarget, "hybrid cache {}: dropped the corrupt record at offset {} of {}: {}", core->options.name,
                loc.offset, core->path.string(), value_len.error());
    co_return std::unexpected(HybridCacheError{
        fmt::format("corrupt record at offset {} of {}: {}", loc.offset, core->path.string(), value_len.error())});
  }
  auto record = std::make_shared<CachedRecord>();
  record->key = std::move(key);
  record->buffer = std::move(shared);
  record->value_len = *value_len;
  {
    std::lock_guard lock(core->mu);
    core->memory_admit(record);
  }
  co_return HybridCacheEntry(std::move(record));
}

fw::Task<std::expected<void, HybridCacheError>> HybridCache::close() {
  auto core = core_;
  {
    std::lock_guard lock(core->mu);
    if (core->closed) co_return std::expected<void, HybridCacheError>{};
    core->closed = true;
  }
  Core* c = core.get();
  auto quiet = [c] {
    std::lock_guard lock(c->mu);
    return c->writes_in_flight == 0 && c->reads_in_flight == 0;
  };
  co_await fw::wait_until(c->idle, quiet);
  std::shared_ptr<UringIoEngine> engine;
  {
    std::lock_guard lock(core->mu);
    engine = std::move(core->engine);
  }
  // Releasing the engine joins its thread: done on the blocking pool.
  auto release = [engine = std::move(engine)]() mutable { engine.reset(); };
  auto released_handle = fw::spawn_blocking(std::move(release));
  auto released = co_await released_handle.async_join();
  if (!released) co_return std::unexpected(HybridCacheError{fmt::format("release device: {}", released.error())});
  VARNOK_DEBUG(kLogTarget, "hybrid cache {} closed ({})", core->options.name, core->path.string());
  co_return std::expected<void, HybridCacheError>{};
}

}  // namespace varnok_kv::hybrid_cache
