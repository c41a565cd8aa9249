#include "varnok_kv/ssd/kv_ssd_storage_hybrid.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "varnok_framework/sync.h"
#include "varnok_framework/text.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::kv_ssd_storage {

namespace fw = varnok_framework;
namespace hc = varnok_kv::hybrid_cache;

namespace {

constexpr std::string_view kLogTarget = "varnok_kv::kv_ssd_storage";
constexpr std::string_view kCacheName = "varnok_kv_ssd_hybrid";

template <class U>
void put_le(std::byte* out, U v) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out[i] = std::byte(static_cast<unsigned char>(v >> (8 * i)));
}

template <class U>
U get_le(const std::byte* in) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(std::to_integer<unsigned char>(in[i])) << (8 * i);
  return v;
}

std::string key_text(const HybridCacheKvSsdKey& k) {
  return fmt::format("key={} put_id=({},{})", k.key, k.put_id.first, k.put_id.second);
}

KvError write_error(const std::string& root, std::string detail) {
  return ApiError::FileWriteError{root, 0, std::move(detail)};
}

}  // namespace

// ---- the key ------------------------------------------------------------------------------------

bool HybridCacheKvSsdKey::encode_into(std::span<std::byte> out) const noexcept {
  const std::size_t n = key.size();
  if (out.size() < encoded_len()) return false;
  put_le<std::uint64_t>(out.data(), n);
  if (n > 0) std::memcpy(out.data() + 8, key.data(), n);
  put_le<std::uint64_t>(out.data() + 8 + n, put_id.first);
  put_le<std::uint32_t>(out.data() + 16 + n, put_id.second);
  return true;
}

std::string HybridCacheKvSsdKey::encoded() const {
  std::string out(encoded_len(), '\0');
  encode_into(std::as_writable_bytes(std::span(out)));
  return out;
}

std::optional<HybridCacheKvSsdKey> HybridCacheKvSsdKey::decode(std::span<const std::byte> in) {
  if (in.size() < 20) return std::nullopt;
  const auto n = get_le<std::uint64_t>(in.data());
  if (n != in.size() - 20) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(in.data() + 8), n);
  if (!fw::is_valid_utf8(text)) return std::nullopt;
  return HybridCacheKvSsdKey{std::move(text),
                             {get_le<std::uint64_t>(in.data() + 8 + n), get_le<std::uint32_t>(in.data() + 16 + n)}};
}

std::size_t HybridCacheKvSsdStorage::KeyHash::operator()(const HybridCacheKvSsdKey& k) const noexcept {
  std::size_t h = seed ^ std::hash<std::string>{}(k.key);
  h ^= std::hash<std::uint64_t>{}(k.put_id.first) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint32_t>{}(k.put_id.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

KvError hybrid_cache_error(std::string_view op, const hc::HybridCacheError& e) {
  return ApiError::Unknown{fmt::format("hybrid kv ssd {} failed: {}", op, e.message)};
}

KvError hybrid_cache_file_error(const std::string& path, const varnok_util::IoError& e) {
  return ApiError::FileWriteError{path, 0, e.message};
}

// ---- construction -------------------------------------------------------------------------------

HybridCacheKvSsdStorage::HybridCacheKvSsdStorage(std::string root_dir, std::shared_ptr<hc::HybridCache> cache,
                                                 std::uint64_t capacity)
    : root_dir_(std::move(root_dir)),
      cache_(std::move(cache)),
      persist_lock_(std::make_shared<fw::AsyncMutex>()),
      index_(16, KeyHash{std::random_device{}()}),
      capacity_bytes_(capacity) {}

HybridCacheKvSsdStorage::~HybridCacheKvSsdStorage() = default;

std::expected<std::shared_ptr<HybridCacheKvSsdStorage>, KvError> HybridCacheKvSsdStorage::create(
    const KvSsdStorageRootLimit& root, const SsdFileModes& modes) {
  const std::uint64_t capacity = root.limit_bytes;
  if (capacity < kBlockSize) {
    return std::unexpected(invalid_argument(
        fmt::format("hybrid kv ssd capacity must be at least {} bytes, got {}", kBlockSize, capacity)));
  }
  if (auto made = create_ssd_dirs(root.path, modes); !made) {
    return std::unexpected(hybrid_cache_file_error(root.path, made.error()));
  }
  // Whatever an earlier run left is gone: the backend starts empty, like the native store.
  const std::filesystem::path dir = std::filesystem::path(root.path) / "hybrid";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        hybrid_cache_file_error(dir.string(), varnok_util::IoError::from_errno(ec.value(), ec.message())));
  }
  if (auto made = create_ssd_dirs(dir, modes); !made) {
    return std::unexpected(hybrid_cache_file_error(dir.string(), made.error()));
  }
  auto device = hc::FsDevice::open({dir, capacity, modes.file, modes.group});
  if (!device) return std::unexpected(hybrid_cache_error("build filesystem device", device.error()));

  hc::HybridCacheOptions options;
  options.name = kCacheName;
  options.memory.capacity = 1;
  options.memory.shards = 1;
  options.memory.weigher = [](std::string_view, std::span<const std::byte> v) { return std::uint64_t{v.size()}; };
  options.memory.admission = [](std::string_view, std::uint64_t) { return false; };
  options.block_engine.block_size = kBlockSize;
  options.block_engine.max_pending_write_bytes = kBlockSize;
  auto cache = hc::HybridCache::build(std::move(options), std::move(*device));
  if (!cache) return std::unexpected(hybrid_cache_error("build hybrid cache", cache.error()));

  VARNOK_EVENT(Level::Info, kLogTarget,
               VARNOK_FIELDS(kv("root_dir", root.path), kv("capacity_bytes", capacity), kv("memory_capacity_bytes", 1),
                             kv("memory_shards", 1), kv("block_size_bytes", kBlockSize),
                             kv("storage_admission", "forced"), kv("persist_concurrency", 1), kv("direct_io", true)),
               "Initialized test-only Hybrid KV SSD backend with memory admission disabled");
  return std::shared_ptr<HybridCacheKvSsdStorage>(
      new HybridCacheKvSsdStorage(root.path, std::move(*cache), capacity));
}

// ---- persist ------------------------------------------------------------------------------------

fw::Task<std::expected<KvSsdPersistGuard, KvError>> HybridCacheKvSsdStorage::persist_from_addr(std::string key,
                                                                                             PutId put_id,
                                                                                             const void* addr,
                                                                                             std::size_t len) {
  if (len == 0) co_return std::unexpected(invalid_argument("hybrid kv ssd persist len must be positive"));
  HybridCacheKvSsdKey k{std::move(key), put_id};
  // The value is copied before the first wait: the caller's range may go once this suspends.
  auto staged = hc::HybridCacheEntry::stage(k.encoded(), std::span(static_cast<const std::byte*>(addr), len));
  if (!staged) co_return std::unexpected(hybrid_cache_error("persist", staged.error()));
  auto persisted = co_await persist_vec_locked(std::move(k), std::move(*staged));
  co_return persisted;
}

fw::Task<std::expected<KvSsdPersistGuard, KvError>> HybridCacheKvSsdStorage::persist_vec_locked(
    HybridCacheKvSsdKey key, hc::HybridCacheEntry staged) {
  auto lock = co_await persist_lock_->lock();
  const std::uint64_t len = staged.value().size();
  {
    std::lock_guard index_lock(index_mu_);
    if (auto it = index_.find(key); it != index_.end() && it->second != len) {
      co_return std::unexpected(invalid_argument(
          fmt::format("hybrid kv ssd duplicate persist length mismatch: {} existing_len={} requested_len={}",
                      key_text(key), it->second, len)));
    }
  }
  auto entry = cache_->force_insert_to_storage(std::move(staged));
  if (!entry) {
    co_return std::unexpected(
        write_error(root_dir_, fmt::format("hybrid rejected forced storage admission for {}", key_text(key))));
  }
  co_await cache_->wait_storage();
  if (!cache_->may_contain(entry->key())) {
    co_return std::unexpected(write_error(root_dir_, fmt::format("hybrid did not commit {} to storage", key_text(key))));
  }
  {
    std::lock_guard index_lock(index_mu_);
    auto [it, fresh] = index_.try_emplace(std::move(key), len);
    if (fresh) {
      used_bytes_ += len;
    } else {
      it->second = len;
    }
  }
  KvSsdPersistGuard guard;
  guard.hybrid_entry.emplace(std::move(*entry));
  co_return guard;
}

// ---- loads --------------------------------------------------------------------------------------

fw::Task<std::expected<hc::HybridCacheEntry, KvError>> HybridCacheKvSsdStorage::load_entry(std::string key,
                                                                                          PutId put_id,
                                                                                          std::uint64_t len) {
  HybridCacheKvSsdKey k{std::move(key), put_id};
  auto got = co_await cache_->get(k.encoded());
  if (!got) co_return std::unexpected(hybrid_cache_error("load entry", got.error()));
  if (!*got) {
    // The cache dropped it on its own: the index and the used bytes follow.
    forget_entry(k);
    co_return std::unexpected(KvError(ApiError::KeyNotFound{std::move(k.key)}));
  }
  const std::uint64_t actual = (*got)->value().size();
  if (actual != len) {
    co_return std::unexpected(invalid_argument(fmt::format("hybrid kv ssd length mismatch for {} expected={} actual={}",
                                                           key_text(k), len, actual)));
  }
  co_return std::move(**got);
}

fw::Task<std::expected<void, KvError>> HybridCacheKvSsdStorage::load_into_addr(std::string key, PutId put_id,
                                                                              std::uint64_t target_addr,
                                                                              std::uint64_t len,
                                                                              std::uint64_t target_len) {
  if (target_len < len) {
    co_return std::unexpected(invalid_argument(
        fmt::format("hybrid kv ssd target capacity too small for {} len={} target_len={}",
                    key_text(HybridCacheKvSsdKey{std::move(key), put_id}), len, target_len)));
  }
  auto entry = co_await load_entry(std::move(key), put_id, len);
  if (!entry) co_return std::unexpected(std::move(entry).error());
  if (len > 0) std::memcpy(reinterpret_cast<void*>(target_addr), entry->value().data(), len);
  co_return std::expected<void, KvError>{};
}

fw::Task<std::expected<void, KvError>> HybridCacheKvSsdStorage::load_into_addr_chunks(
    std::string key, PutId put_id, std::uint64_t target_addr, std::uint64_t len, std::uint64_t target_len,
    std::uint64_t chunk_size, fw::Sender<SsdLoadedChunk> ready_tx) {
  if (target_len < len) {
    co_return std::unexpected(invalid_argument(
        fmt::format("hybrid kv ssd target capacity too small for chunked load: {} len={} target_len={}",
                    key_text(HybridCacheKvSsdKey{std::move(key), put_id}), len, target_len)));
  }
  auto chunk = align_up_u64(std::max<std::uint64_t>(chunk_size, 1), kSsdIoAlign);
  if (!chunk) co_return std::unexpected(std::move(chunk).error());
  auto entry = co_await load_entry(std::move(key), put_id, len);
  if (!entry) co_return std::unexpected(std::move(entry).error());
  const std::byte* value = entry->value().data();
  std::uint64_t offset = 0;
  std::expected<void, KvError> status;
  while (status && offset < len) {
    const std::uint64_t piece = std::min(len - offset, *chunk);
    std::uint64_t end;
    if (__builtin_add_overflow(offset, piece, &end)) {
      status = std::unexpected(
          invalid_argument(fmt::format("hybrid kv ssd chunk range overflow: offset={} len={}", offset, piece)));
      break;
    }
    std::uint64_t addr;
    if (__builtin_add_overflow(target_addr, offset, &addr)) {
      status = std::unexpected(invalid_argument(
          fmt::format("hybrid kv ssd chunk address overflow: target_addr={} offset={}", target_addr, offset)));
      break;
    }
    std::memcpy(reinterpret_cast<void*>(addr), value + offset, piece);
    const SsdLoadedChunk loaded{offset, addr, piece};
    auto sent = co_await ready_tx.send(loaded);
    if (!sent) {
      status = std::unexpected(invalid_argument(fmt::format("hybrid kv ssd chunk ready queue closed: {}", sent.error())));
    }
    offset = end;
  }
  { auto gone = std::move(ready_tx); }
  co_return status;
}

void HybridCacheKvSsdStorage::forget_entry(const HybridCacheKvSsdKey& key) {
  std::lock_guard lock(index_mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  used_bytes_ -= it->second;
  index_.erase(it);
}

fw::Task<std::expected<void, KvError>> HybridCacheKvSsdStorage::close() {
  if (closed_.exchange(true)) co_return std::expected<void, KvError>{};
  auto closed = co_await cache_->close();
  if (!closed) co_return std::unexpected(hybrid_cache_error("close", closed.error()));
  co_return std::expected<void, KvError>{};
}

}  // namespace varnok_kv::kv_ssd_storage
