// The share-group binding and its reconcile task.
#include "communication_core/membership/share_group.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "communication_core/membership/cluster_manager.h"
#include "communication_core/membership/etcd_ops.h"
#include "communication_core/membership/member_identity.h"
#include "communication_core/membership/membership_log.h"
#include "varnok_davad_contract/membership/text_util.h"
#include "varnok_framework/runtime.h"

namespace communication_core::membership {

namespace {

namespace mm = varnok_davad_contract::member_metadata;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

}  // namespace

Task<std::expected<void, ClusterError>> ShareGroupBinding::set(ShareGroupOwnerRef owner) {
  if (varnok_davad_contract::text_util::is_blank(owner.owner_id)) {
    co_return std::unexpected(ClusterError::invalid_configuration("owner_id cannot be empty"));
  }
  if (owner.owner_id.find('/') != std::string::npos) {
    co_return std::unexpected(ClusterError::invalid_configuration("owner_id cannot contain '/'"));
  }
  if (owner.owner_start_time <= 0) {
    co_return std::unexpected(ClusterError::invalid_configuration("owner_start_time must be positive"));
  }
  const std::string start_text = std::to_string(owner.owner_start_time);
  bool changed = false;
  {
    std::unique_lock lock(cm_.self_info_mu_);
    auto set = [&](std::string_view key, const std::string& value) {
      auto& slot = cm_.self_info_.metadata[std::string(key)];
      if (slot != value) {
        slot = value;
        changed = true;
      }
    };
    set(mm::kSharedStorageNodeId, owner.owner_id);
    set(mm::kSharedStorageNodeStartTime, start_text);
  }
  VARNOK_CO_TRY_VOID(co_await cm_.publisher_.flush(changed));
  const std::string& node_id = cm_.node_id_;
  if (changed) {
    VARNOK_CO_TRY_VOID(
        co_await cm_.new_or_set_member_metadata(node_id, std::string(mm::kSharedStorageNodeId), owner.owner_id));
    VARNOK_CO_TRY_VOID(
        co_await cm_.new_or_set_member_metadata(node_id, std::string(mm::kSharedStorageNodeStartTime), start_text));
  }
  {
    std::unique_lock lock(mu_);
    state_.desired = owner;
  }
  notify_->notify_waiters();
  if (auto r = co_await reconcile_once(); !r) {
    VARNOK_WARN(kLogTarget, "share_group initial reconcile deferred: member_id={} owner_id={} owner_start_time={} err={}",
                node_id, owner.owner_id, owner.owner_start_time, r.error());
    notify_->notify_waiters();
  }
  co_return std::expected<void, ClusterError>{};
}

Task<std::expected<void, ClusterError>> ShareGroupBinding::reconcile_once() {
  std::optional<ShareGroupOwnerRef> desired, applied;
  {
    std::shared_lock lock(mu_);
    desired = state_.desired;
    applied = state_.applied;
  }
  if (desired == applied) co_return std::expected<void, ClusterError>{};
  if (applied) VARNOK_CO_TRY_VOID(co_await delete_member_key(*applied));
  if (desired) {
    VARNOK_CO_TRY(int64_t lease, co_await resolve_owner_lease(*desired));
    VARNOK_CO_TRY_VOID(co_await put_member_key(*desired, lease));
  }
  std::unique_lock lock(mu_);
  state_.applied = desired;
  state_.retry_delay_ms = 200;
  co_return std::expected<void, ClusterError>{};
}

Task<std::expected<int64_t, ClusterError>> ShareGroupBinding::resolve_owner_lease(const ShareGroupOwnerRef& owner) {
  if (owner.owner_id == cm_.node_id_) {
    const auto start = cm_.get_self_info().node_start_time;
    if (start != owner.owner_start_time) {
      co_return std::unexpected(ClusterError::member_sync(fmt::format(
          "Self owner generation mismatch: member_id={} current_start_time={} desired_start_time={}", cm_.node_id_,
          start, owner.owner_start_time)));
    }
    const int64_t lease = cm_.lease_id();
    if (lease == 0) co_return std::unexpected(ClusterError::operation_failed("Lease ID is not set"));
    co_return lease;
  }
  const std::string key = fmt::format("{}/{}", cm_.member_base_prefix_, owner.owner_id);
  auto got = co_await cm_.etcd_client().range(key);
  if (!got) {
    co_return std::unexpected(
        ClusterError::member_sync(fmt::format("Get owner member key failed: {} (err={})", key, etcd_debug(got.error()))));
  }
  if (got->kvs.empty()) co_return std::unexpected(ClusterError::member_sync(fmt::format("Owner member key not found: {}", key)));
  const auto& kv = got->kvs.front();
  auto member = varnok_davad_contract::cluster_member_from_json(kv.value);
  if (!member) {
    co_return std::unexpected(
        ClusterError::member_sync(fmt::format("Parse owner member key failed: {} (err={})", key, member.error())));
  }
  if (member->node_start_time != owner.owner_start_time) {
    co_return std::unexpected(ClusterError::member_sync(
        fmt::format("Owner generation mismatch: member_id={} current_start_time={} desired_start_time={}",
                    owner.owner_id, member->node_start_time, owner.owner_start_time)));
  }
  if (kv.lease == 0) co_return std::unexpected(ClusterError::member_sync(fmt::format("Owner member key has zero lease: {}", key)));
  co_return kv.lease;
}

Task<std::expected<void, ClusterError>> ShareGroupBinding::put_member_key(const ShareGroupOwnerRef& owner,
                                                                          int64_t lease) {
  const auto key = share_group_member_key(cm_.cluster_name_, owner.owner_id, owner.owner_start_time, cm_.node_id_);
  auto options = etcd::PutOptions().with_lease(lease);
  auto put = co_await cm_.etcd_client().put(key, "1", std::move(options));
  if (!put) {
    co_return std::unexpected(ClusterError::member_registration(fmt::format("Put {} failed: {}", key, etcd_debug(put.error()))));
  }
  co_return std::expected<void, ClusterError>{};
}

Task<std::expected<void, ClusterError>> ShareGroupBinding::delete_member_key(const ShareGroupOwnerRef& owner) {
  const auto key = share_group_member_key(cm_.cluster_name_, owner.owner_id, owner.owner_start_time, cm_.node_id_);
  auto del = co_await cm_.etcd_client().del(key);
  if (!del) {
    co_return std::unexpected(ClusterError::member_deletion(fmt::format("Delete {} failed: {}", key, etcd_debug(del.error()))));
  }
  co_return std::expected<void, ClusterError>{};
}

void ShareGroupBinding::start() {
  std::lock_guard lock(task_mu_);
  if (task_) return;
  task_ = cm_.spawn_task("share_group_reconcile", loop(cm_.shared_from_this()));
}

void ShareGroupBinding::stop() {
  std::optional<SpawnedTask> task;
  {
    std::lock_guard lock(task_mu_);
    task = std::exchange(task_, std::nullopt);
  }
  if (task) task->abort();
}

Task<void> ShareGroupBinding::loop(std::shared_ptr<ClusterManager> keep) {
  auto events = keep->listen();
  const auto waiter = keep->view().register_shutdown_waiter();
  const std::string& node_id = keep->node_id_;
  std::optional<Clock::time_point> retry_at;
  for (;;) {
    bool differ = false;
    {
      std::shared_lock lock(mu_);
      differ = state_.desired != state_.applied;
    }
    if (differ) {
      if (auto r = co_await reconcile_once(); r) {
        retry_at.reset();
      } else {
        uint64_t ms = 0;
        {
          std::unique_lock lock(mu_);
          ms = state_.retry_delay_ms;
          state_.retry_delay_ms = std::min<uint64_t>(ms * 2, 5000);
        }
        VARNOK_WARN(kLogTarget, "share_group reconcile pending: member_id={} err={} retry_in_ms={}", node_id, r.error(),
                    ms);
        retry_at = Clock::now() + std::chrono::milliseconds(ms);
      }
    } else {
      retry_at.reset();
    }
    // Without a pending retry the timer arm never fires.
    const auto wait = retry_at ? std::max(*retry_at - Clock::now(), Clock::duration::zero())
                               : Clock::duration(std::chrono::hours(24 * 365));
    auto notify = notify_;
    auto woke = co_await (waiter.wait() || notify->notified() || varnok_framework::sleep_for(wait) || events.recv());
    if (woke.index() == 0) {
      VARNOK_INFO(kLogTarget, "share_group_reconcile stopped: member_id={}", node_id);
      co_return;
    }
    if (woke.index() == 3 && !std::get<3>(woke)) {
      VARNOK_INFO(kLogTarget, "share_group_reconcile stopped: member_id={}", node_id);
      co_return;
    }
  }
}

Task<std::expected<void, ClusterError>> ShareGroupBinding::cleanup_on_leave() {
  std::vector<ShareGroupOwnerRef> bindings;
  {
    std::unique_lock lock(mu_);
    if (auto applied = std::exchange(state_.applied, std::nullopt)) bindings.push_back(std::move(*applied));
    if (auto desired = std::exchange(state_.desired, std::nullopt);
        desired && (bindings.empty() || bindings.front() != *desired)) {
      bindings.push_back(std::move(*desired));
    }
    state_.retry_delay_ms = 200;
  }
  for (const auto& b : bindings) VARNOK_CO_TRY_VOID(co_await delete_member_key(b));
  co_return std::expected<void, ClusterError>{};
}

}  // namespace communication_core::membership
