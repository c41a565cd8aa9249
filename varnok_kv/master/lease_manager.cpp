#include "varnok_kv/master/lease_manager.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "varnok_davad/rpc_handler.h"
#include "varnok_kv/master/answer.h"
#include "varnok_framework/panic.h"
#include "varnok_kv/master/delete.h"
#include "varnok_kv/master/router.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::master_lease_manager {

namespace {

constexpr std::string_view kLog = "varnok_kv::master_lease_manager";
namespace rpc = varnok_davad::p2p::rpc;
using rpc::MsgPack;

std::string optional_ttl_text(std::optional<std::uint64_t> ttl) {
  return ttl ? fmt::format("Some({})", *ttl) : std::string("None");
}

Task<void> allocate_task(MasterLeaseManagerView view, msg_pack::AllocateClientLeaseReq req, rpc::Responser responder) {
  auto resp = view.master_lease_manager()->handle_allocate_client_lease(req);
  co_await master::send_answer(responder, std::move(resp), "AllocateClientLeaseResp", kLog);
}

Task<void> keepalive_task(MasterLeaseManagerView view, msg_pack::ClientLeaseKeepaliveReq req, rpc::Responser responder) {
  auto resp = view.master_lease_manager()->handle_client_lease_keepalive(req);
  co_await master::send_answer(responder, std::move(resp), "ClientLeaseKeepaliveResp", kLog);
}

}  // namespace

MasterLeaseManager::MasterLeaseManager() { VARNOK_INFO(kLog, "MasterLeaseManager module constructed"); }

std::shared_ptr<MasterLeaseManager> MasterLeaseManager::construct() { return std::make_shared<MasterLeaseManager>(); }

MasterLeaseManager::~MasterLeaseManager() {
  std::lock_guard lock(cleanup_task_mu_);
  if (cleanup_task_) cleanup_task_->abort();
}

void MasterLeaseManager::attach_view(MasterLeaseManagerView view) { view_.attach(std::move(view), "MasterLeaseManager"); }

const MasterLeaseManagerView& MasterLeaseManager::view() const { return view_.get("MasterLeaseManager"); }

Task<void> MasterLeaseManager::register_rpc_handlers() {
  const MasterLeaseManagerView v = view();
  auto p2p = v.p2p_module();
  auto allocate = [v](rpc::RPCResponsor<msg_pack::AllocateClientLeaseReq> responder,
                      MsgPack<msg_pack::AllocateClientLeaseReq> pack) {
    v.spawn("rpc_allocate_client_lease",
            allocate_task(v, std::move(pack.serialize_part), responder.responser()));
  };
  auto keepalive = [v](rpc::RPCResponsor<msg_pack::ClientLeaseKeepaliveReq> responder,
                       MsgPack<msg_pack::ClientLeaseKeepaliveReq> pack) {
    v.spawn("rpc_client_lease_keepalive",
            keepalive_task(v, std::move(pack.serialize_part), responder.responser()));
  };
  // A failed registration is logged by the registration itself.
  auto registered = co_await rpc::regist_rpc_recv<msg_pack::AllocateClientLeaseReq>(*p2p, std::move(allocate));
  (void)registered;
  registered = co_await rpc::regist_rpc_recv<msg_pack::ClientLeaseKeepaliveReq>(*p2p, std::move(keepalive));
  (void)registered;
  VARNOK_INFO(kLog, "Registered lease management RPC handlers");
}

Task<std::expected<void, KvError>> MasterLeaseManager::init2_for_init_dag() {
  co_await register_rpc_handlers();
  const MasterLeaseManagerView v = view();
  {
    std::lock_guard lock(cleanup_task_mu_);
    cleanup_task_.emplace(v.upgrade("spawn")->spawn_boxed(cleanup_task(v)));
  }
  VARNOK_INFO(kLog, "MasterLeaseManager init2_for_init_dag completed: RPC handlers registered and cleanup task started");
  co_return std::expected<void, KvError>{};
}

Task<MasterLeaseManager::HookResult> MasterLeaseManager::shutdown() {
  VARNOK_INFO(kLog, "MasterLeaseManager shutting down...");
  std::optional<varnok_framework::JoinHandle<void>> task;
  {
    std::lock_guard lock(cleanup_task_mu_);
    task = std::exchange(cleanup_task_, std::nullopt);
  }
  if (task) {
    VARNOK_INFO(kLog, "Waiting for cleanup task to stop gracefully...");
    (void)co_await task->async_join();
    VARNOK_INFO(kLog, "Cleanup task stopped gracefully");
  }
  VARNOK_INFO(kLog, "MasterLeaseManager shutdown completed successfully");
  co_return HookResult{};
}

// ---- requests --------------------------------------------------------------------------------------

msg_pack::AllocateClientLeaseResp MasterLeaseManager::handle_allocate_client_lease(
    const msg_pack::AllocateClientLeaseReq& req) {
  VARNOK_DEBUG(kLog, "handle_allocate_client_lease begin: requested_ttl_seconds={}", req.ttl_seconds);
  if (req.ttl_seconds < MIN_CLIENT_TTL_SECONDS) {
    const KvError error = LeaseMgrError::InvalidTTL{
        req.ttl_seconds, fmt::format("invalid ttl: client lease TTL must be >= {} seconds", MIN_CLIENT_TTL_SECONDS)};
    auto resp = from_error<msg_pack::AllocateClientLeaseResp>(error);
    VARNOK_WARN(kLog, "handle_allocate_client_lease err: code={} json={}", resp.code, resp.error_json);
    return resp;
  }
  const std::uint64_t id = grant_lease_unchecked(req.ttl_seconds);
  msg_pack::AllocateClientLeaseResp resp;
  resp.lease_id = id;
  if (auto lease = leases_.get(id)) {
    resp.ttl_seconds = (*lease)->ttl_seconds();
  } else {
    const KvError error = LeaseMgrError::LeaseNotFound{id, "allocated lease not found"};
    resp.code = error.code();
    resp.error_json = error.to_json();
  }
  VARNOK_DEBUG(kLog, "handle_allocate_client_lease ok: lease_id={} ttl_seconds={} code={}", resp.lease_id,
               resp.ttl_seconds, resp.code);
  return resp;
}

msg_pack::ClientLeaseKeepaliveResp MasterLeaseManager::handle_client_lease_keepalive(
    const msg_pack::ClientLeaseKeepaliveReq& req) {
  const std::optional<std::uint64_t> custom =
      req.custom_ttl_seconds != 0 ? std::optional<std::uint64_t>(req.custom_ttl_seconds) : std::nullopt;
  VARNOK_DEBUG(kLog, "handle_client_lease_keepalive begin: lease_id={} custom_ttl={}", req.lease_id,
               optional_ttl_text(custom));
  if (!leases_.contains(req.lease_id)) {
    auto resp = from_error<msg_pack::ClientLeaseKeepaliveResp>(LeaseMgrError::LeaseNotFound{req.lease_id, "lease not found"});
    VARNOK_WARN(kLog, "handle_client_lease_keepalive err: lease not found lease_id={} code={} json={}", req.lease_id,
                resp.code, resp.error_json);
    return resp;
  }
  auto renewed = client_lease_keepalive(req.lease_id, custom);
  if (!renewed) {
    auto resp = from_error<msg_pack::ClientLeaseKeepaliveResp>(renewed.error());
    VARNOK_WARN(kLog, "handle_client_lease_keepalive err: lease_id={} code={} json={}", req.lease_id, resp.code,
                resp.error_json);
    return resp;
  }
  VARNOK_DEBUG(kLog, "handle_client_lease_keepalive ok: lease_id={}", req.lease_id);
  return {};
}

std::uint64_t MasterLeaseManager::grant_lease_unchecked(std::uint64_t ttl_seconds) {
  const std::uint64_t id = next_lease_id_.fetch_add(1, std::memory_order_relaxed);
  leases_.insert(id, std::make_shared<Lease>(id, ttl_seconds));
  push_to_cleanup_heap(id);
  VARNOK_INFO(kLog, "Created new lease {} with TTL {}s", id, ttl_seconds);
  return id;
}

std::expected<void, KvError> MasterLeaseManager::client_lease_keepalive(std::uint64_t lease_id,
                                                                       std::optional<std::uint64_t> custom_ttl) {
  // The renewal holds the lease's shard for reading, so an expiry (which removes under the write
  // lock, and only a lease still due) either sees the new due time or has already removed it.
  auto renewed = leases_.with_read(lease_id, [&](const std::shared_ptr<Lease>* lease) -> std::expected<void, KvError> {
    if (lease == nullptr) return std::unexpected(KvError(LeaseMgrError::LeaseNotFound{lease_id, "lease not found"}));
    const std::uint32_t state = (*lease)->state();
    if (state == EXPIRED) return std::unexpected(KvError(LeaseMgrError::LeaseExpired{lease_id, std::to_string(lease_id)}));
    if (state != ACTIVE) {
      varnok_framework::panic(fmt::format("Lease {} encountered invalid state value: {} (expected ACTIVE or EXPIRED)",
                                          lease_id, state));
    }
    return (*lease)->refresh(custom_ttl);
  });
  if (!renewed) return renewed;
  push_to_cleanup_heap(lease_id);
  if (custom_ttl) {
    VARNOK_DEBUG(kLog, "Lease {} keepalive with custom TTL {}s", lease_id, *custom_ttl);
  } else {
    VARNOK_DEBUG(kLog, "Lease {} keepalive with default TTL", lease_id);
  }
  return {};
}

std::expected<void, KvError> MasterLeaseManager::attach_key(const std::string& key, std::uint64_t lease_id,
                                                            PutId put_id) {
  auto attached = leases_.with_read(lease_id, [&](const std::shared_ptr<Lease>* lease) -> std::expected<void, KvError> {
    if (lease == nullptr) {
      return std::unexpected(KvError(LeaseMgrError::LeaseNotFound{lease_id, std::to_string(lease_id)}));
    }
    return (*lease)->attach_key(key, put_id);
  });
  if (attached) VARNOK_DEBUG(kLog, "Attached key {} to lease {} with put_id ({}, {})", key, lease_id, put_id.millis, put_id.counter);
  return attached;
}

std::optional<std::uint64_t> MasterLeaseManager::lease_expiration_time(std::uint64_t lease_id) const {
  return leases_.with_read(lease_id, [](const std::shared_ptr<Lease>* lease) -> std::optional<std::uint64_t> {
    if (lease == nullptr) return std::nullopt;
    return (*lease)->get_expiration_time();
  });
}

std::size_t MasterLeaseManager::cleanup_heap_size() const {
  std::lock_guard lock(heap_mu_);
  return cleanup_heap_.size();
}

void MasterLeaseManager::push_to_cleanup_heap(std::uint64_t lease_id) {
  const auto due = lease_expiration_time(lease_id);
  if (!due) return;
  bool wake = false;
  {
    std::lock_guard lock(heap_mu_);
    const std::optional<std::uint64_t> earliest =
        cleanup_heap_.empty() ? std::nullopt : std::optional<std::uint64_t>(cleanup_heap_.top().first);
    cleanup_heap_.emplace(*due, lease_id);
    wake = !earliest || *due < *earliest;
  }
  if (wake) cleanup_notify_.notify_one();
}

// ---- expiry ----------------------------------------------------------------------------------------

namespace {

// Removes the lease when it is still due at `due` (a renewal in between keeps it); none when it
// was not removed.
std::optional<std::shared_ptr<Lease>> take_due_lease(varnok_util::ShardedMap<std::uint64_t, std::shared_ptr<Lease>>& leases,
                                                     std::uint64_t lease_id, std::optional<std::uint64_t> due) {
  return leases.remove_if(lease_id, [&](const std::shared_ptr<Lease>& lease) {
    return !due || lease->get_expiration_time() == *due;
  });
}

std::expected<void, KvError> expire_lease(const MasterLeaseManagerView& view, std::shared_ptr<Lease> lease) {
  VARNOK_DEBUG(kLog, "Removed lease {} from active leases upfront for cleanup", lease->id());
  auto router = view.master_kv_router();
  for (const auto& [key, put_id] : lease->keys()) {
    if (auto route = router->routes.get(key); route && (*route)->put_id() != put_id) {
      VARNOK_DEBUG(kLog, "Skip deletion for key {}: put_id changed (old: ({}, {}), current: ({}, {}))", key,
                   put_id.millis, put_id.counter, (*route)->put_id().millis, (*route)->put_id().counter);
      continue;
    }
    if (!master_kv_router::do_delete_one_kv_all_replicas(router->view(), key)) {
      VARNOK_WARN(kLog, "Key not found during lease cleanup deletion: {}", key);
    }
  }
  return lease->expire();
}

}  // namespace

std::expected<void, KvError> MasterLeaseManager::cleanup_single_lease_static(const MasterLeaseManagerView& view,
                                                                             std::uint64_t lease_id) {
  auto lease = take_due_lease(view.master_lease_manager()->leases_, lease_id, std::nullopt);
  if (!lease) {
    VARNOK_DEBUG(kLog, "Lease {} not found in active leases; assume already cleaned", lease_id);
    return {};
  }
  return expire_lease(view, std::move(*lease));
}

std::uint32_t MasterLeaseManager::run_cleanup_pass(std::uint64_t now_ms) {
  std::vector<HeapEntry> due;
  {
    std::lock_guard lock(heap_mu_);
    while (!cleanup_heap_.empty() && cleanup_heap_.top().first <= now_ms) {
      due.push_back(cleanup_heap_.top());
      cleanup_heap_.pop();
    }
  }
  std::uint32_t cleaned = 0;
  for (const auto& [due_time, lease_id] : due) {
    // Gone, or renewed since this entry was pushed: the entry is stale.
    auto lease = take_due_lease(leases_, lease_id, due_time);
    if (!lease) continue;
    if (auto expired = expire_lease(view(), std::move(*lease)); !expired) {
      VARNOK_ERROR(kLog, "Failed to cleanup lease {}: {}", lease_id, expired.error());
      continue;
    }
    ++cleaned;
  }
  if (cleaned > 0) VARNOK_INFO(kLog, "Cleaned up {} expired leases", cleaned);
  return cleaned;
}

std::chrono::milliseconds MasterLeaseManager::next_wait(std::uint64_t now_ms) const {
  std::lock_guard lock(heap_mu_);
  if (cleanup_heap_.empty()) return std::chrono::seconds(60);
  const std::uint64_t earliest = cleanup_heap_.top().first;
  if (earliest > now_ms) return std::chrono::milliseconds(std::min<std::uint64_t>(earliest - now_ms, 60'000'000'000ULL));
  return std::chrono::milliseconds(100);
}

Task<void> MasterLeaseManager::cleanup_task(MasterLeaseManagerView view) {
  using namespace boost::asio::experimental::awaitable_operators;
  const varnok_framework::ShutdownPoller poller = view.register_shutdown_poller();
  auto manager = view.master_lease_manager();
  for (;;) {
    if (!poller.is_running()) {
      VARNOK_DEBUG(kLog, "Cleanup task received shutdown signal, exiting gracefully");
      break;
    }
    const std::uint64_t now = current_time_ms();
    manager->run_cleanup_pass(now);
    const auto wait = manager->next_wait(now);
    auto timer = varnok_framework::sleep_for(wait);
    auto notified = manager->cleanup_notify_.notified();
    auto stopped = poller.wait_stopped();
    const auto which = co_await (std::move(timer) || std::move(notified) || std::move(stopped));
    if (which.index() == 1) VARNOK_DEBUG(kLog, "Cleanup task notified of new lease");
    if (which.index() == 2) {
      VARNOK_DEBUG(kLog, "Cleanup task received shutdown signal while waiting, exiting gracefully");
      break;
    }
  }
  VARNOK_INFO(kLog, "Cleanup task exited gracefully");
}

}  // namespace varnok_kv::master_lease_manager
