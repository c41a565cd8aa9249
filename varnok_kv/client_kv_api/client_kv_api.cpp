// The module's state, its admission and cache rules, its handler and its shutdown.
#include "varnok_kv/client_kv_api/client_kv_api.h"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "varnok_davad/rpc_handler.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/runtime.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::client_kv_api {

namespace {

namespace rpc = varnok_davad::p2p::rpc;
constexpr std::string_view kLog = "varnok_kv::client_kv_api";
constexpr auto kKeyLockIdle = std::chrono::seconds(60);
constexpr auto kHolderRecheck = std::chrono::seconds(3);
constexpr auto kShutdownAckDrain = std::chrono::seconds(60);

bool older(const msg::PutId& a, const msg::PutId& b) {
  return a.millis != b.millis ? a.millis < b.millis : a.counter < b.counter;
}

Task<void> serve_batch_delete_client_kv_meta_cache(ClientKvApiView view,
                                                   rpc::RPCResponsor<msg::BatchDeleteClientKvMetaCacheReq> responder,
                                                   std::vector<msg::DeleteClientKvMetaCacheItem> items,
                                                   std::string from) {
  const std::size_t removed = view.client_kv_api()->inner().remove_local_cached_info_for_delete(items);
  VARNOK_DEBUG(kLog, "Dropped {} cached entries of {} deleted keys from {}", removed, items.size(), from);
  msg::BatchDeleteClientKvMetaCacheResp resp;
  resp.count = static_cast<std::uint32_t>(removed);
  auto sending = responder.send_resp(rpc::MsgPack<msg::BatchDeleteClientKvMetaCacheResp>{std::move(resp), {}});
  auto sent = co_await std::move(sending);
  if (!sent) VARNOK_ERROR(kLog, "Failed to send BatchDeleteClientKvMetaCacheResp: {}", sent.error().debug());
}

}  // namespace

// ---- state ------------------------------------------------------------------------------------------

ClientKvApiInner::ClientKvApiInner() : key_locks_(kKeyLockIdle) {}

const ClientKvApiView& ClientKvApiInner::view() const {
  if (const ClientKvApiView* view = view_.get()) return *view;
  varnok_framework::panic("ClientKvApi view used before attach_view");
}

std::string ClientKvApiInner::client_id_str() const {
  if (const std::string* id = self_id_.get()) return *id;
  return view().cluster_manager()->get_self_info().id;
}

const std::shared_ptr<const memholder::OwnerReleaseAck>& ClientKvApiInner::release_ack() const {
  if (const auto* ack = release_ack_.get()) return *ack;
  varnok_framework::panic("ClientKvApi used before its init step");
}

namespace {
KvError shutting_down(std::string_view operation) {
  return ApiError::SystemShutdown{fmt::format("ClientKvApi is shutting down; rejecting {}", operation)};
}
}  // namespace

KvResult<varnok_framework::ShutdownGuard> ClientKvApiInner::shutdown_guard(std::string_view operation) const {
  auto guard = shutdown_gate_.try_guard_while_running(view().register_shutdown_poller());
  if (guard) return std::move(*guard);
  return std::unexpected(shutting_down(operation));
}

std::optional<KvError> ClientKvApiInner::refused_when_stopped(std::string_view operation) const {
  if (view().register_shutdown_poller().is_running()) return std::nullopt;
  return shutting_down(operation);
}

void ClientKvApiInner::upsert_cached_info(const std::string& key, GetCachedInfo info) {
  std::optional<GetCachedInfo> dropped;  // released after the shard's lock
  get_cache_.with_entry(key, [&](auto& slot) {
    GetCachedInfo* stored = slot.get();
    if (stored == nullptr) {
      slot.insert(std::move(info));
      return;
    }
    const bool replace = older(stored->put_id, info.put_id) ||
                         (stored->put_id == info.put_id && info.holder != nullptr && stored->holder == nullptr);
    if (replace) {
      dropped.emplace(std::exchange(*stored, std::move(info)));
    } else {
      dropped.emplace(std::move(info));
    }
  });
}

std::size_t ClientKvApiInner::remove_local_cached_info_for_delete(
    std::span<const msg::DeleteClientKvMetaCacheItem> items) {
  std::size_t removed = 0;
  for (const auto& item : items) {
    auto gone = get_cache_.remove_if(item.key, [&](const GetCachedInfo& stored) { return !older(item.put_id, stored.put_id); });
    if (gone) ++removed;
  }
  return removed;
}

std::shared_ptr<memholder::AllMemholderRefCount> ClientKvApiInner::get_or_init_all_memholder_refcount() {
  std::lock_guard lock(refcount_mu_);
  if (auto live = all_memholder_refcount_.lock()) return live;
  auto fresh = std::make_shared<memholder::AllMemholderRefCount>(memholders_released_);
  all_memholder_refcount_ = fresh;
  return fresh;
}

std::size_t ClientKvApiInner::live_user_memholders() const {
  std::lock_guard lock(refcount_mu_);
  return static_cast<std::size_t>(all_memholder_refcount_.use_count());
}

Task<KvResult<std::string>> ClientKvApiInner::find_master() const {
  auto cluster = view().cluster_manager();
  auto found = co_await cluster->find_or_wait_master_node();
  if (!found) co_return std::unexpected(KvError(std::move(found.error())));
  co_return std::move(*found);
}

// ---- the module ---------------------------------------------------------------------------------------

std::shared_ptr<ClientKvApi> ClientKvApi::construct() {
  VARNOK_INFO(kLog, "Constructing ClientKvApi in Client mode (PreView)");
  return std::make_shared<ClientKvApi>();
}

void ClientKvApi::attach_view(ClientKvApiView view) {
  if (!inner_.view_.set(std::move(view))) varnok_framework::panic("ClientKvApi view attached twice");
}

Task<KvResult<>> ClientKvApi::init2_for_init_dag() {
  const ClientKvApiView& view = inner_.view();
  std::string self = view.cluster_manager()->get_self_info().id;
  inner_.self_id_.set(self);
  inner_.release_ack_.set(std::make_shared<const memholder::OwnerReleaseAck>(inner_.owner_delete_ack_mgr_,
                                                                             view.register_shutdown_poller(), std::move(self)));
  auto p2p = view.p2p_module();
  for (const std::uint32_t id : {msg::GetStartResp::kMsgId, msg::GetRevokeResp::kMsgId, msg::GetDoneResp::kMsgId,
                                 msg::PutStartResp::kMsgId, msg::PutRevokeResp::kMsgId, msg::PutDoneResp::kMsgId,
                                 msg::DeleteResp::kMsgId, msg::BatchDeleteAckResp::kMsgId, msg::GetMetaResp::kMsgId}) {
    p2p->register_rpc_response_msg_id(id);
  }
  // Each request is served in a task of its own; the handler holds only the weak view.
  auto on_invalidate = [view](rpc::RPCResponsor<msg::BatchDeleteClientKvMetaCacheReq> responder,
                              rpc::MsgPack<msg::BatchDeleteClientKvMetaCacheReq> req) {
    std::string from = responder.node_id();
    view.spawn("rpc_batch_delete_client_kv_meta_cache",
               serve_batch_delete_client_kv_meta_cache(view, std::move(responder), std::move(req.serialize_part.items),
                                                       std::move(from)));
  };
  auto registering = rpc::RPCHandler<msg::BatchDeleteClientKvMetaCacheReq>{}.regist(*p2p, on_invalidate);
  auto registered = co_await std::move(registering);
  if (!registered) co_return std::unexpected(KvError(std::move(registered.error())));
  view.spawn("owner_delete_ack_batch", memholder::owner_delete_ack_batch(view, inner_.owner_delete_ack_mgr_));
  co_return KvResult<>{};
}

Task<ClientKvApi::HookResult> ClientKvApi::prepare_shutdown() {
  using namespace boost::asio::experimental::awaitable_operators;
  VARNOK_INFO(kLog, "ClientKvApi prepare_shutdown: stopping operation admission");
  inner_.shutdown_gate_.stop_admission();
  co_await inner_.shutdown_gate_.wait_for_quiescence();
  VARNOK_INFO(kLog, "ClientKvApi prepare_shutdown: waiting until safe to drop");
  for (;;) {
    const std::size_t held = inner_.live_user_memholders();
    if (held == 0) break;
    VARNOK_INFO(kLog, "ClientKvApi not ready to drop; retry in 3s (some user memholder may still be in use): {} alive",
                held);
    auto released = inner_.memholders_released_->notified();
    auto recheck = varnok_framework::sleep_for(kHolderRecheck);
    co_await (std::move(released) || std::move(recheck));
  }
  VARNOK_INFO(kLog, "ClientKvApi can be dropped");
  auto releasing = release_cached_holders_for_shutdown();
  auto released = co_await std::move(releasing);
  if (!released) co_return std::unexpected(std::move(released.error()));
  VARNOK_EVENT(varnok_util::log::Level::Info, kLog, VARNOK_FIELDS(varnok_util::log::kv("released", *released)),
               "ClientKvApi prepare_shutdown: cached memholders released and acknowledged");
  co_return HookResult{};
}

Task<KvResult<std::size_t>> ClientKvApi::release_cached_holders_for_shutdown() {
  std::vector<std::shared_ptr<MemoryInfo>> holders;
  inner_.get_cache_.for_each([&](const std::string&, const GetCachedInfo& info) {
    if (info.holder) holders.push_back(info.holder);
  });
  std::size_t released = 0;
  for (const auto& holder : holders) {
    if (!holder->claim_ack()) continue;
    inner_.owner_delete_ack_mgr_->track(holder->ack_item());
    ++released;
  }
  std::vector<std::string> keys;
  inner_.get_cache_.for_each([&](const std::string& key, const GetCachedInfo&) { keys.push_back(key); });
  for (const auto& key : keys) (void)inner_.get_cache_.remove(key);
  holders.clear();

  const auto deadline = std::chrono::steady_clock::now() + kShutdownAckDrain;
  const std::string timed_out = fmt::format("timed out after {} ms draining owner delete-acks during shutdown",
                                            std::chrono::milliseconds(kShutdownAckDrain).count());
  auto p2p = inner_.view().p2p_module();
  auto cluster = inner_.view().cluster_manager();
  for (;;) {
    auto batch = inner_.owner_delete_ack_mgr_->pending();
    if (batch.empty()) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      co_return std::unexpected(KvError(ApiError::Unknown{timed_out}));
    }
    auto sending = varnok_framework::timeout(left, inner_.owner_delete_ack_mgr_->send_delete_tasks(*p2p, *cluster, std::move(batch)));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(KvError(ApiError::Unknown{timed_out}));
    if (!*sent) {
      co_return std::unexpected(
          KvError(ApiError::Unknown{fmt::format("failed to drain owner delete-acks during shutdown: {}", sent->error())}));
    }
  }
  co_return released;
}

Task<ClientKvApi::HookResult> ClientKvApi::shutdown() {
  VARNOK_INFO(kLog, "ClientKvApi shutting down...");
  VARNOK_INFO(kLog, "ClientKvApi final: cache_len={} , owed_delete_acks={}", inner_.cache_len(),
              inner_.owner_delete_ack_mgr_->size());
  co_return HookResult{};
}

}  // namespace varnok_kv::client_kv_api
