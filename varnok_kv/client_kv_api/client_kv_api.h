// ClientKvApi: the owner client's KV module. Its state (ClientKvApiInner) holds the local replica
// cache (key to the version known here and, when this owner may serve it, its pinned copy), the
// per-key miss locks of the get, the admission gate that shutdown closes, the live-holder token and
// the delete acknowledgements owed to the master. The owner's own put, get, is-exist and delete run
// on it, and so does the master's cache invalidation (3021).
//
// A put: PutStart at the master, the value written into the source range the master reserved in
// this owner's segment, moved to the target range (nothing moves for a local placement) through the
// client transfer engine, then PutDone, or PutRevoke after a failed transfer. A get: the local
// replica cache (a hit sends nothing), else under the key's miss lock GetStart, the bytes pulled into
// the target range in this owner's segment, GetDone (or GetRevoke after a failure), and a holder
// that pins the value in place. The cache keeps the copy when the master published it as a replica.
//
// Life: construct, attach_view, init2 (the handler, the delete-ack batcher), prepare_shutdown
// (admission stops, admitted operations finish, the wait for every user memory holder, cached
// holdings released and acknowledged), shutdown.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varnok_framework/shutdown_gate.h"
#include "varnok_framework/sync.h"
#include "varnok_kv/client_kv_api/memholder.h"
#include "varnok_kv/client_kv_api/views.h"
#include "varnok_kv/client_transfer_engine/client_transfer_engine.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/flat_dict/kvclient_encode.h"
#include "varnok_kv/framework/kv_client.h"
#include "varnok_kv/master/calls.h"
#include "varnok_kv/master/messages.h"
#include "varnok_util/map_lock.h"
#include "varnok_util/sharded_map.h"

namespace varnok_kv::client_kv_api {

namespace cr = varnok_davad_contract::closed_runtime;
namespace msg = master_kv_router::msg_pack;
using framework::PutOptionalArgs;
using memholder::MemoryInfo;
using memholder::UserMemHolder;
using varnok_framework::Task;
template <class T = void>
using KvResult = std::expected<T, KvError>;

// One entry of the local replica cache: the version known here and, when this owner holds a copy
// it may serve, that copy. An entry without a copy never serves a get.
struct GetCachedInfo {
  msg::PutId put_id;
  std::shared_ptr<MemoryInfo> holder;
};

// A value the get brought into this owner's segment, and where it came from.
struct GetFetched {
  std::shared_ptr<UserMemHolder> holder;
  std::string source_node_id;
  std::uint64_t get_id = 0;
  std::uint64_t data_len = 0;
  std::uint64_t src_addr = 0;
  std::uint64_t target_addr = 0;
  msg::GetSourceKind source_kind = msg::GetSourceKind::Memory;
};
struct GetCacheHit {
  std::shared_ptr<UserMemHolder> holder;
};
struct GetNotFound {};
using GetOutcome = std::variant<GetFetched, GetCacheHit, GetNotFound>;

// The arguments of put_transfer: offsets in this owner's segment (the source, and the target when
// no peer is named) or relative to `target_base_addr` in the peer's.
struct PutTransferReq {
  std::string key;
  msg::PutId put_id;
  std::uint64_t src_off = 0;
  std::uint64_t tgt_off = 0;
  std::uint64_t len = 0;
  std::optional<std::string> peer_id;
  std::optional<std::uint64_t> target_base_addr;
};

// The PutDone exchange: its whole time here and the master's handling time, in microseconds.
struct PutEndTimes {
  std::uint64_t elapsed_us = 0;
  std::uint64_t handle_us = 0;
};

// Writes a value of the length given to the put into its range of this owner's segment.
using ValueWriter = std::function<KvResult<>(std::span<std::byte>)>;

class ClientKvApiInner {
 public:
  ClientKvApiInner();

  // Panics "ClientKvApi view used before attach_view" before the view is attached.
  const ClientKvApiView& view() const;
  std::string client_id_str() const;

  // Admission of one operation until shutdown begins: ApiError::SystemShutdown
  // "ClientKvApi is shutting down; rejecting <operation>" afterwards.
  KvResult<varnok_framework::ShutdownGuard> shutdown_guard(std::string_view operation) const;

  // ---- local replica cache --------------------------------------------------------------------------
  // Replaces the key's entry only with a newer version, or with the same version that now has a copy.
  void upsert_cached_info(const std::string& key, GetCachedInfo info);
  // Drops the entries of deleted versions (an entry of a newer version stays); how many went.
  std::size_t remove_local_cached_info_for_delete(std::span<const msg::DeleteClientKvMetaCacheItem> items);
  std::optional<GetCachedInfo> cached_info(const std::string& key) const { return get_cache_.get(key); }
  std::size_t cache_len() const { return get_cache_.size(); }

  // ---- holders --------------------------------------------------------------------------------------
  // The live-holder token every user memory holder keeps; a new one once the last has died.
  std::shared_ptr<memholder::AllMemholderRefCount> get_or_init_all_memholder_refcount();
  // User memory holders alive now.
  std::size_t live_user_memholders() const;
  memholder::OwnerDeleteAckMemMgr& owner_delete_ack_mgr() const { return *owner_delete_ack_mgr_; }

  // ---- get --------------------------------------------------------------------------------------------
  Task<KvResult<GetOutcome>> get(std::string key);
  // One GetDone (60 s, 3 attempts); the answer as it came, its code unexamined.
  Task<KvResult<msg::GetDoneResp>> get_done(std::uint64_t get_id);
  // One GetRevoke with the caller's shape; a refusal is the error its code names.
  Task<KvResult<>> get_revoke_inner(std::uint64_t get_id, bool drop_ssd_source, master_calls::CallShape shape);

  // ---- put --------------------------------------------------------------------------------------------
  // The value's bytes written into this owner's segment (a copy) and moved from there.
  Task<KvResult<>> put_common(std::string key, std::span<const std::byte> value, PutOptionalArgs args);
  // The fields laid out straight into this owner's segment; the memory behind them is read during the call.
  Task<KvResult<>> put_flat_dict_ptrs(std::string key, std::span<const memholder::kvclient_encode::FlatDictFieldPtr> fields,
                                      PutOptionalArgs args);
  Task<KvResult<msg::PutStartResp>> put_start(std::string key, std::uint64_t len, PutOptionalArgs args);
  Task<KvResult<cr::TransferBreakdown>> put_transfer(PutTransferReq req);
  Task<KvResult<PutEndTimes>> put_end(std::string key, msg::PutId put_id, std::optional<std::uint64_t> lease_id);
  // Any answer counts as success.
  Task<KvResult<>> put_revoke(std::string key, msg::PutId put_id);

  // ---- meta and delete ----------------------------------------------------------------------------
  // Whether the master knows a live replica of the key (its KeyNotFound is false).
  Task<KvResult<bool>> get_meta(std::string key);
  // Deletes the key at the master, then drops what this owner cached of the deleted version.
  Task<KvResult<>> delete_key(std::string key);

 private:
  friend class ClientKvApi;

  // A holder of the key's cached copy, if the cache has one.
  std::optional<std::shared_ptr<UserMemHolder>> cache_hit(const std::string& key, bool after_miss_lock);
  Task<KvResult<msg::GetStartResp>> get_start(const std::string& key);
  // The completion rule: GetDone, a revoke when it failed or was refused.
  Task<KvResult<msg::GetDoneResp>> complete_get(const std::string& key, std::uint64_t get_id);
  Task<KvResult<std::shared_ptr<MemoryInfo>>> memory_info(const std::string& key, const msg::GetStartResp& start,
                                                          std::uint64_t holder_id);
  Task<KvResult<>> put_written(std::string key, std::uint64_t len, PutOptionalArgs args, ValueWriter write);
  Task<KvResult<std::string>> find_master() const;
  // `request` to the master with the step's shape: the master lookup's or the call's error, or the answer.
  template <varnok_davad::p2p::rpc::RpcRequest R>
  Task<KvResult<varnok_davad::p2p::rpc::ResponseOf<R>>> call_master(R request, master_calls::CallShape shape) const {
    auto finding = find_master();
    auto master = co_await std::move(finding);
    if (!master) co_return std::unexpected(std::move(master.error()));
    auto p2p = view().p2p_module();
    auto calling = master_calls::call(*p2p, std::move(*master), std::move(request), shape);
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(KvError(std::move(answer.error())));
    co_return std::move(answer->serialize_part);
  }
  // ApiError::SystemShutdown naming `operation` once the framework stopped running.
  std::optional<KvError> refused_when_stopped(std::string_view operation) const;
  const std::shared_ptr<const memholder::OwnerReleaseAck>& release_ack() const;

  varnok_framework::OnceCell<ClientKvApiView> view_;
  varnok_framework::OnceCell<std::string> self_id_;  // this member's id, read at init2
  varnok_framework::OnceCell<std::shared_ptr<const memholder::OwnerReleaseAck>> release_ack_;
  const varnok_framework::ShutdownGate shutdown_gate_;
  varnok_util::map_lock::AMapLock<std::string, varnok_util::TextHash> key_locks_;
  varnok_util::ShardedMap<std::string, GetCachedInfo> get_cache_;
  const std::shared_ptr<memholder::OwnerDeleteAckMemMgr> owner_delete_ack_mgr_ =
      std::make_shared<memholder::OwnerDeleteAckMemMgr>();
  mutable std::mutex refcount_mu_;
  std::weak_ptr<memholder::AllMemholderRefCount> all_memholder_refcount_;
  const std::shared_ptr<varnok_framework::Notify> memholders_released_ = std::make_shared<varnok_framework::Notify>();
};

class ClientKvApi final : public varnok_framework::LogicalModule<ClientKvApiView, KvError> {
 public:
  // Logs "Constructing ClientKvApi in Client mode (PreView)"; contacts nothing.
  static std::shared_ptr<ClientKvApi> construct();

  // Panics "ClientKvApi view attached twice" on a second call.
  void attach_view(ClientKvApiView view) override;
  // The master's cache invalidation handler and the delete-ack batcher.
  Task<KvResult<>> init2_for_init_dag();
  Task<HookResult> prepare_shutdown() override;
  Task<HookResult> shutdown() override;

  ClientKvApiInner& inner() { return inner_; }
  const ClientKvApiInner& inner() const { return inner_; }

 private:
  // Claims and records the acknowledgement of every cached copy, empties the cache and delivers
  // what is owed within 60 s; the number of copies released.
  Task<KvResult<std::size_t>> release_cached_holders_for_shutdown();

  ClientKvApiInner inner_;
};

}  // namespace varnok_kv::client_kv_api
