// The owner's get: the local replica cache, the key's miss lock, GetStart, the bytes pulled into
// the target range the master reserved in this owner's segment, GetDone or GetRevoke, and the
// holder that pins the value in place.
#include <fmt/format.h>

#include "varnok_kv/client_kv_api/client_kv_api.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::client_kv_api {

namespace {

constexpr std::string_view kLog = "varnok_kv::client_kv_api::get";
constexpr std::int32_t kKeyNotFoundCode = 105;

std::string optional_peer(const std::optional<std::string>& peer) {
  return peer ? fmt::format("Some(\"{}\")", *peer) : std::string("None");
}

// The holding a completed get owns at the master until a MemoryInfo takes it over: released when
// the get ends without one (an error, or the get's task dropped).
class PendingHolding {
 public:
  PendingHolding(std::shared_ptr<const memholder::OwnerReleaseAck> ack, std::string key, std::uint64_t holder_id)
      : ack_(std::move(ack)), key_(std::move(key)), holder_id_(holder_id) {}
  PendingHolding(const PendingHolding&) = delete;
  PendingHolding& operator=(const PendingHolding&) = delete;
  ~PendingHolding() {
    if (ack_) ack_->acknowledge(key_, holder_id_);
  }
  void taken_over() { ack_.reset(); }

 private:
  std::shared_ptr<const memholder::OwnerReleaseAck> ack_;
  std::string key_;
  std::uint64_t holder_id_;
};

}  // namespace

std::optional<std::shared_ptr<UserMemHolder>> ClientKvApiInner::cache_hit(const std::string& key, bool after_miss_lock) {
  auto info = get_cache_.with_read(key, [](const GetCachedInfo* cached) -> std::optional<GetCachedInfo> {
    if (cached == nullptr || !cached->holder) return std::nullopt;
    return *cached;
  });
  if (!info) return std::nullopt;
  if (after_miss_lock) {
    VARNOK_DEBUG(kLog, "cache hit after miss-lock for key: {} with putid({},{}), directly return", key,
                 info->put_id.millis, info->put_id.counter);
  } else {
    VARNOK_DEBUG(kLog, "cache hit for key: {} with putid({},{}), directly return", key, info->put_id.millis,
                 info->put_id.counter);
  }
  return std::make_shared<UserMemHolder>(std::move(info->holder), get_or_init_all_memholder_refcount(),
                                         memholder::UserMemHolderExposeKind::SegPtr);
}

Task<KvResult<GetOutcome>> ClientKvApiInner::get(std::string key) {
  auto admitted = shutdown_guard("get");
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  if (auto hit = cache_hit(key, false)) co_return GetOutcome(GetCacheHit{std::move(*hit)});

  auto locking = key_locks_.lock(key);
  auto miss_lock = co_await std::move(locking);
  if (auto hit = cache_hit(key, true)) co_return GetOutcome(GetCacheHit{std::move(*hit)});

  auto starting = get_start(key);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  const msg::GetStartResp start = std::move(*started);
  if (start.code == kKeyNotFoundCode) co_return GetOutcome(GetNotFound{});
  if (start.code != 0) co_return std::unexpected(KvError::from_json(static_cast<std::int32_t>(start.code), start.error_json));
  VARNOK_DEBUG(kLog, "kv get src addr {:#x} to target addr {:#x}", start.src_addr, start.target_addr);

  std::optional<std::string> peer;
  if (start.source_node_id != client_id_str()) peer = start.source_node_id;

  if (start.source_kind == msg::GetSourceKind::Ssd) {
    // This build stages nothing from SSD; the get is given back without dropping the master's copy.
    auto revoking = get_revoke_inner(start.get_id, false, master_calls::kGetRevoke);
    auto revoked = co_await std::move(revoking);
    if (!revoked) co_return std::unexpected(std::move(revoked.error()));
    co_return std::unexpected(KvError(ApiError::Unknown{fmt::format(
        "kv ssd staging is not available in this build: key={} source_node={} get_id={}", key, start.source_node_id,
        start.get_id)}));
  }

  if (!peer && start.src_addr == start.target_addr) {
    VARNOK_DEBUG(kLog, "kv get local no-op: src==target {:#x}, len={} (skip transfer)", start.target_addr, start.len);
  } else {
    VARNOK_DEBUG(kLog, "p2p get transfer: key={}, remote_src={:#x} -> local_target={:#x}, len={}, peer={}", key,
                 start.src_addr, start.target_addr, start.len, optional_peer(peer));
    auto engine = view().client_transfer_engine();
    auto moving = engine->transfer_data_no_copy(peer, start.src_addr, start.target_addr, start.len, std::nullopt,
                                                client_transfer_engine::TransferDirection::ReadToLocal);
    auto moved = co_await std::move(moving);
    if (!moved) {
      VARNOK_WARN(kLog, "transfer data failed: {}", moved.error().debug());
      auto revoking = get_revoke_inner(start.get_id, false, master_calls::kGetRevoke);
      auto revoked = co_await std::move(revoking);
      if (!revoked) co_return std::unexpected(std::move(revoked.error()));
      co_return std::unexpected(
          KvError(ApiError::Transfer{start.src_addr, start.target_addr, start.len, moved.error().display()}));
    }
    VARNOK_DEBUG(kLog, "get_transfer success key={}, src_addr={:#x}, target_addr={:#x}, len={}, peer_id={}", key,
                 start.src_addr, start.target_addr, start.len, optional_peer(peer));
  }

  auto completing = complete_get(key, start.get_id);
  auto done = co_await std::move(completing);
  if (!done) co_return std::unexpected(std::move(done.error()));
  PendingHolding holding(release_ack(), key, done->holder_id);
  auto describing = memory_info(key, start, done->holder_id);
  auto info = co_await std::move(describing);
  if (!info) co_return std::unexpected(std::move(info.error()));
  holding.taken_over();
  // A target the master published as a replica (or this owner's own replica) is kept for later gets.
  const bool published = done->target_kind != msg::GetTargetKind::Temporary;
  if (published) upsert_cached_info(key, GetCachedInfo{start.put_id, *info});
  GetFetched fetched;
  fetched.holder = std::make_shared<UserMemHolder>(
      std::move(*info), get_or_init_all_memholder_refcount(),
      published ? memholder::UserMemHolderExposeKind::SegPtr : memholder::UserMemHolderExposeKind::OwnedCopy);
  fetched.source_node_id = start.source_node_id;
  fetched.get_id = start.get_id;
  fetched.data_len = start.len;
  fetched.src_addr = start.src_addr;
  fetched.target_addr = start.target_addr;
  fetched.source_kind = start.source_kind;
  co_return GetOutcome(std::move(fetched));
}

Task<KvResult<msg::GetStartResp>> ClientKvApiInner::get_start(const std::string& key) {
  if (auto refused = refused_when_stopped("get_start")) co_return std::unexpected(std::move(*refused));
  auto calling = call_master(msg::GetStartReq{key}, master_calls::kGetStart);
  co_return co_await std::move(calling);
}

Task<KvResult<msg::GetDoneResp>> ClientKvApiInner::complete_get(const std::string& key, std::uint64_t get_id) {
  auto reporting = get_done(get_id);
  auto done = co_await std::move(reporting);
  if (done && done->code == 0) co_return std::move(*done);
  const bool call_failed = !done;
  KvError failure = call_failed ? std::move(done.error())
                                : KvError::from_json(static_cast<std::int32_t>(done->code), done->error_json);
  VARNOK_DEBUG(kLog, "GetDone of key={} get_id={} failed: {}", key, get_id, failure.display());
  auto revoking = get_revoke_inner(get_id, false, master_calls::kGetRevoke);
  auto revoked = co_await std::move(revoking);
  if (!revoked) {
    const std::string error = revoked.error().display();
    if (call_failed) {
      VARNOK_EVENT(Level::Warn, kLog, VARNOK_FIELDS(kv("get_id", get_id), kv("error", error)),
                   "Failed to revoke get after GetDone RPC failure");
    } else {
      VARNOK_EVENT(Level::Warn, kLog, VARNOK_FIELDS(kv("get_id", get_id), kv("error", error)),
                   "Failed to revoke get after GetDone status failure");
    }
  }
  co_return std::unexpected(std::move(failure));
}

Task<KvResult<std::shared_ptr<MemoryInfo>>> ClientKvApiInner::memory_info(const std::string& key,
                                                                         const msg::GetStartResp& start,
                                                                         std::uint64_t holder_id) {
  auto pool = view().client_seg_pool();
  auto guarding = pool->cpu_mem_read_guard();
  auto guard = co_await std::move(guarding);
  std::optional<KvError> failure;
  std::uint64_t offset = 0;
  if (!guard) {
    failure = std::move(guard.error());
  } else {
    const std::uint64_t seg_len = (*guard)->len();
    offset = start.target_addr - start.target_base_addr;
    if (start.target_addr < start.target_base_addr || offset > seg_len || start.len > seg_len - offset) {
      failure = KvError(SharedMemError::InvalidAddress{
          start.target_addr, fmt::format("get target [{:#x},+{}) of base {:#x} outside the local segment of {} bytes",
                                         start.target_addr, start.len, start.target_base_addr, seg_len)});
    }
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  const auto* data = reinterpret_cast<const std::byte*>((*guard)->ro_base() + offset);
  co_return std::make_shared<MemoryInfo>(key, offset, data, start.len, holder_id, release_ack());
}

Task<KvResult<msg::GetDoneResp>> ClientKvApiInner::get_done(std::uint64_t get_id) {
  auto calling = call_master(msg::GetDoneReq{get_id}, master_calls::kGetDone);
  co_return co_await std::move(calling);
}

Task<KvResult<>> ClientKvApiInner::get_revoke_inner(std::uint64_t get_id, bool drop_ssd_source,
                                                    master_calls::CallShape shape) {
  auto calling = call_master(msg::GetRevokeReq{get_id, drop_ssd_source}, shape);
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return try_from_code(static_cast<std::int32_t>(answer->code), std::move(answer->error_json));
}

}  // namespace varnok_kv::client_kv_api
