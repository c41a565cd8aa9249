// The owner's put (start, the value written into this owner's segment, transfer, completion or
// revoke), its existence query and its delete.
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "varnok_kv/client_kv_api/client_kv_api.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::client_kv_api {

namespace {

constexpr std::string_view kLog = "varnok_kv::client_kv_api::put";
constexpr std::int32_t kKeyNotFoundCode = 105;

std::uint64_t micros_since(std::chrono::steady_clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(std::min<std::int64_t>(us, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

Task<KvResult<>> ClientKvApiInner::put_common(std::string key, std::span<const std::byte> value, PutOptionalArgs args) {
  ValueWriter write = [value](std::span<std::byte> out) -> KvResult<> {
    if (!value.empty()) std::memcpy(out.data(), value.data(), value.size());
    return {};
  };
  auto putting = put_written(std::move(key), value.size(), args, std::move(write));
  co_return co_await std::move(putting);
}

Task<KvResult<>> ClientKvApiInner::put_flat_dict_ptrs(
    std::string key, std::span<const memholder::kvclient_encode::FlatDictFieldPtr> fields, PutOptionalArgs args) {
  auto len = memholder::kvclient_encode::calc_flat_dict_encoded_len(fields);
  if (!len) co_return std::unexpected(std::move(len.error()));
  ValueWriter write = [fields](std::span<std::byte> out) {
    return memholder::kvclient_encode::write_flat_dict_field_ptrs(fields, out);
  };
  auto putting = put_written(std::move(key), *len, args, std::move(write));
  co_return co_await std::move(putting);
}

Task<KvResult<>> ClientKvApiInner::put_written(std::string key, std::uint64_t len, PutOptionalArgs args,
                                               ValueWriter write) {
  auto admitted = shutdown_guard("put");
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  auto starting = put_start(key, len, args);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  const msg::PutStartResp start = std::move(*started);

  // The value goes into the source range the master reserved in this owner's segment.
  std::uint64_t base = 0;
  KvResult<> written;
  {
    auto pool = view().client_seg_pool();
    auto guarding = pool->guard_writable_range(start.src_addr, len);
    auto guard = co_await std::move(guarding);
    if (guard) {
      base = (*guard)->rw_base();
      written = write(std::span<std::byte>(reinterpret_cast<std::byte*>(start.src_addr), static_cast<std::size_t>(len)));
    } else {
      written = std::unexpected(std::move(guard.error()));
    }
  }
  KvResult<cr::TransferBreakdown> moved = std::unexpected(KvError(ApiError::Unknown{"value not written"}));
  if (written) {
    PutTransferReq req;
    req.key = key;
    req.put_id = start.put_id;
    req.src_off = start.src_addr - base;
    req.len = len;
    if (start.target_node_id == client_id_str()) {
      req.tgt_off = start.target_addr - base;
    } else {
      req.peer_id = start.target_node_id;
      req.target_base_addr = start.target_base_addr;
      req.tgt_off = start.target_addr - start.target_base_addr;
    }
    auto transferring = put_transfer(std::move(req));
    moved = co_await std::move(transferring);
  } else {
    moved = std::unexpected(std::move(written.error()));
  }
  if (!moved) {
    auto revoking = put_revoke(key, start.put_id);
    auto revoked = co_await std::move(revoking);
    if (!revoked) {
      VARNOK_WARN(kLog, "put_revoke after a failed put failed: key={}, put_id=({},{}) err={}", key, start.put_id.millis,
                  start.put_id.counter, revoked.error().display());
    }
    co_return std::unexpected(std::move(moved.error()));
  }
  auto ending = put_end(key, start.put_id, args.lease_id);
  auto ended = co_await std::move(ending);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  // The version is known here; a later get asks the master for a copy to pin.
  upsert_cached_info(key, GetCachedInfo{start.put_id, nullptr});
  co_return KvResult<>{};
}

Task<KvResult<msg::PutStartResp>> ClientKvApiInner::put_start(std::string key, std::uint64_t len, PutOptionalArgs args) {
  msg::PutStartReq req;
  req.key = std::move(key);
  req.len = len;
  req.reject_if_inflight_same_key = args.reject_if_inflight_same_key;
  req.reject_if_exists = args.reject_if_exists;
  auto calling = call_master(std::move(req), master_calls::kPutStart);
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return to_result(std::move(*answer));
}

Task<KvResult<cr::TransferBreakdown>> ClientKvApiInner::put_transfer(PutTransferReq req) {
  std::uint64_t base = 0;
  {
    auto pool = view().client_seg_pool();
    auto guarding = pool->cpu_mem_read_guard();
    auto guard = co_await std::move(guarding);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    base = (*guard)->rw_base();
  }
  std::uint64_t target = 0;
  if (!req.peer_id) {
    target = base + req.tgt_off;
    if (req.src_off == req.tgt_off) {
      VARNOK_DEBUG(kLog, "put_transfer local no-op: key={}, put_id=({},{}) src==target {:#x}, len={}", req.key,
                   req.put_id.millis, req.put_id.counter, target, req.len);
      cr::TransferBreakdown noop;
      noop.local_noop = true;
      co_return noop;
    }
  } else if (!req.target_base_addr) {
    co_return std::unexpected(KvError(UnreachableError::RpcDecodeError{fmt::format(
        "missing target_base_addr while peer_id present; src_off={:#x}, tgt_off={:#x}", req.src_off, req.tgt_off)}));
  } else {
    target = *req.target_base_addr + req.tgt_off;
  }
  auto engine = view().client_transfer_engine();
  auto moving = engine->transfer_data_no_copy(req.peer_id, base + req.src_off, target, req.len, std::nullopt,
                                              client_transfer_engine::TransferDirection::WriteFromLocal);
  auto moved = co_await std::move(moving);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  const cr::TransferBreakdown& b = *moved;
  VARNOK_DEBUG(kLog,
               "put_transfer breakdown: key={}, put_id=({},{}) fast_path={} local_noop={} remote_transfer={} "
               "submit_blocking_us={} create_xfer_req_us={} post_xfer_req_us={} poll_wait_us={} poll_iters={}",
               req.key, req.put_id.millis, req.put_id.counter, b.used_fast_path, b.local_noop, b.remote_transfer,
               b.submit_blocking_us, b.create_xfer_req_us, b.post_xfer_req_us, b.poll_wait_us, b.poll_iters);
  VARNOK_DEBUG(kLog, "put_transfer success: key={}, put_id=({},{}) src_off={:#x}, tgt_off={:#x}, len={}, peer_id={}",
               req.key, req.put_id.millis, req.put_id.counter, req.src_off, req.tgt_off, req.len,
               req.peer_id ? fmt::format("Some(\"{}\")", *req.peer_id) : std::string("None"));
  co_return std::move(*moved);
}

Task<KvResult<PutEndTimes>> ClientKvApiInner::put_end(std::string key, msg::PutId put_id,
                                                      std::optional<std::uint64_t> lease_id) {
  if (auto refused = refused_when_stopped("put_end")) co_return std::unexpected(std::move(*refused));
  const auto start = std::chrono::steady_clock::now();
  auto calling = call_master(msg::PutDoneReq{std::move(key), put_id, lease_id}, master_calls::kPutDone);
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const msg::PutDoneResp& resp = *answer;
  if (resp.code != 0) co_return std::unexpected(KvError::from_json(static_cast<std::int32_t>(resp.code), resp.error_json));
  co_return PutEndTimes{micros_since(start), resp.master_elapsed_us};
}

Task<KvResult<>> ClientKvApiInner::put_revoke(std::string key, msg::PutId put_id) {
  if (auto refused = refused_when_stopped("put_revoke")) co_return std::unexpected(std::move(*refused));
  auto calling = call_master(msg::PutRevokeReq{std::move(key), put_id}, master_calls::kPutRevoke);
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return KvResult<>{};
}

Task<KvResult<bool>> ClientKvApiInner::get_meta(std::string key) {
  if (auto refused = refused_when_stopped("get_meta")) co_return std::unexpected(std::move(*refused));
  auto calling = call_master(msg::GetMetaReq{std::move(key)}, master_calls::kGetMeta);
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const msg::GetMetaResp& resp = *answer;
  if (resp.code == 0) co_return resp.exists;
  if (resp.code == kKeyNotFoundCode) co_return false;
  co_return std::unexpected(KvError::from_json(static_cast<std::int32_t>(resp.code), resp.error_json));
}

Task<KvResult<>> ClientKvApiInner::delete_key(std::string key) {
  auto admitted = shutdown_guard("delete");
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  auto calling = call_master(msg::DeleteReq{key}, master_calls::kDelete);
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const msg::DeleteResp& resp = *answer;
  if (resp.code != 0) co_return std::unexpected(KvError::from_json(static_cast<std::int32_t>(resp.code), resp.error_json));
  // This owner reads the deletion at once; other holders hear of it from the master.
  const msg::DeleteClientKvMetaCacheItem deleted{std::move(key), resp.put_id};
  remove_local_cached_info_for_delete(std::span(&deleted, 1));
  co_return KvResult<>{};
}

}  // namespace varnok_kv::client_kv_api
