// Publication of the own member record, and the changes of it and of the member's etcd entries:
// member metadata keys, the accessible-IP record, transfer readiness, the backend epoch.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "communication_core/membership/self_publish.h"

#include "communication_core/membership/cluster_manager.h"
#include "communication_core/membership/etcd_ops.h"
#include "communication_core/membership/membership_log.h"
#include "varnok_davad_contract/membership/text_util.h"
#include "varnok_framework/runtime.h"

namespace communication_core::membership {

namespace {

namespace mm = varnok_davad_contract::member_metadata;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto kPublishIdleCheck = std::chrono::milliseconds(500);
constexpr auto kPublishErrorLogInterval = std::chrono::seconds(30);
constexpr std::string_view kEpochKey = "transfer_backend_epoch";

std::optional<uint64_t> epoch_from_metadata(const varnok_davad_contract::MemberMetadata& metadata) {
  auto it = metadata.find(std::string(kEpochKey));
  if (it == metadata.end()) return std::nullopt;
  auto parsed = varnok_davad_contract::text_util::parse_unsigned<uint64_t>(it->second);
  if (!parsed) {
    VARNOK_EVENT(Level::Warn, kLogTarget,
                 VARNOK_FIELDS(kv("key", kEpochKey), kv("value", it->second), kv("err", parsed.error())),
                 "invalid transfer backend epoch in member metadata");
    return std::nullopt;
  }
  return *parsed;
}

}  // namespace

// ---- the publisher

uint64_t SelfMemberPublishRuntime::next_retry_delay_ms() {
  const uint64_t current = retry_delay_ms;
  retry_delay_ms = std::min<uint64_t>(current * 2, 5000);
  return current;
}

uint64_t SelfMemberPublisher::mark_changed() {
  uint64_t revision = 0;
  {
    std::unique_lock lock(mu_);
    revision = ++state_.revision_counter;
    state_.dirty_revision = revision;
  }
  notify_->notify_waiters();
  return revision;
}

std::optional<uint64_t> SelfMemberPublisher::dirty_revision() const {
  std::shared_lock lock(mu_);
  if (state_.dirty_revision == state_.published_revision) return std::nullopt;
  return state_.dirty_revision;
}

Task<std::expected<void, ClusterError>> SelfMemberPublisher::publish_revision_once(uint64_t revision) {
  auto guard = co_await flush_lock_->lock();
  std::string json;
  {
    std::shared_lock lock(cm_.self_info_mu_);
    json = varnok_davad_contract::cluster_member_to_json(cm_.self_info_);
  }
  const int64_t lease = cm_.lease_id();
  if (lease == 0) co_return std::unexpected(ClusterError::operation_failed("Lease ID is not set"));
  auto options = etcd::PutOptions().with_lease(lease);
  auto put = co_await cm_.etcd_client().put(cm_.member_key(), std::move(json), std::move(options));
  if (!put) {
    co_return std::unexpected(ClusterError::member_registration(fmt::format("Put failed: {}", etcd_debug(put.error()))));
  }
  std::unique_lock lock(mu_);
  state_.published_revision = std::max(state_.published_revision, revision);
  state_.retry_delay_ms = 200;
  co_return std::expected<void, ClusterError>{};
}

Task<std::expected<void, ClusterError>> SelfMemberPublisher::flush(bool changed) {
  std::optional<uint64_t> revision = changed ? std::optional<uint64_t>(mark_changed()) : dirty_revision();
  if (!revision) co_return std::expected<void, ClusterError>{};
  auto r = co_await publish_revision_once(*revision);
  if (!r) notify_->notify_waiters();  // the actor retries
  co_return r;
}

void SelfMemberPublisher::start() {
  std::lock_guard lock(task_mu_);
  if (task_) return;
  task_ = cm_.spawn_task("self_member_publish", loop(cm_.shared_from_this()));
}

Task<void> SelfMemberPublisher::loop(std::shared_ptr<ClusterManager> keep) {
  const auto poller = keep->view().register_shutdown_poller();
  const std::string& node_id = keep->node_id_;
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  uint64_t failure_count = 0;
  std::optional<std::chrono::steady_clock::time_point> next_log_at;
  for (;;) {
    if (!poller.is_running()) {
      VARNOK_INFO(kLogTarget, "self_member_publish stopped: member_id={}", node_id);
      co_return;
    }
    uint64_t desired = 0;
    {
      std::shared_lock lock(mu_);
      desired = state_.dirty_revision;
      if (desired == state_.published_revision) desired = 0;
    }
    if (desired == 0) {
      retry_at.reset();
      failure_count = 0;
      next_log_at.reset();
    } else {
      auto r = co_await publish_revision_once(desired);
      if (r) {
        retry_at.reset();
        failure_count = 0;
        next_log_at.reset();
        continue;
      }
      ++failure_count;
      uint64_t delay = 0;
      {
        std::unique_lock lock(mu_);
        delay = state_.next_retry_delay_ms();
      }
      const auto now = std::chrono::steady_clock::now();
      if (failure_count >= 10 && (!next_log_at || now >= *next_log_at)) {
        VARNOK_EVENT(Level::Error, kLogTarget,
                     VARNOK_FIELDS(kv("member_id", node_id), kv("desired_revision", desired),
                                   kv("failure_count", failure_count), kv("retry_in_ms", delay),
                                   kv("err", fmt::format("{}", r.error()))),
                     "self member publish retry is still failing");
        next_log_at = now + kPublishErrorLogInterval;
      }
      retry_at = now + std::chrono::milliseconds(delay);
    }
    const auto wait = retry_at ? std::max(*retry_at - std::chrono::steady_clock::now(),
                                          std::chrono::steady_clock::duration::zero())
                               : std::chrono::steady_clock::duration(kPublishIdleCheck);
    auto notify = notify_;
    (void)co_await (notify->notified() || varnok_framework::sleep_for(wait));
  }
}

// ---- the member's etcd entries

Task<std::expected<int64_t, ClusterError>> ClusterManager::resolve_member_lease_id(std::string member_id) {
  if (member_id == node_id_) {
    const int64_t lease = lease_id();
    if (lease == 0) co_return std::unexpected(ClusterError::operation_failed("Lease ID is not set"));
    co_return lease;
  }
  const std::string key = fmt::format("{}/{}", member_base_prefix_, member_id);
  auto got = co_await etcd_client().range(key);
  if (!got) co_return std::unexpected(ClusterError::member_sync(fmt::format("Get {} failed: {}", key, etcd_debug(got.error()))));
  if (got->kvs.empty()) {
    co_return std::unexpected(
        ClusterError::member_sync(fmt::format("Cannot resolve member lease id: member key not found: {}", key)));
  }
  if (got->kvs.front().lease == 0) {
    co_return std::unexpected(
        ClusterError::member_sync(fmt::format("Cannot resolve member lease id: key has zero lease: {}", key)));
  }
  co_return got->kvs.front().lease;
}

Task<std::expected<void, ClusterError>> ClusterManager::new_or_set_member_metadata(std::string member_id, std::string key,
                                                                                   std::string value) {
  const std::string ext_key = fmt::format("{}/{}/{}", member_ext_prefix_, member_id, key);
  VARNOK_CO_TRY(int64_t lease, co_await resolve_member_lease_id(member_id));
  auto options = etcd::PutOptions().with_lease(lease);
  auto put = co_await etcd_client().put(ext_key, std::move(value), std::move(options));
  if (!put) {
    co_return std::unexpected(
        ClusterError::member_registration(fmt::format("Put {} failed: {}", ext_key, etcd_debug(put.error()))));
  }
  co_return std::expected<void, ClusterError>{};
}

Task<std::expected<void, ClusterError>> ClusterManager::set_listening_port(uint16_t port) {
  bool changed = false;
  {
    std::unique_lock lock(self_info_mu_);
    changed = self_info_.port != port;
    self_info_.port = port;
  }
  co_return co_await publisher_.flush(changed);
}

Task<std::expected<void, ClusterError>> ClusterManager::set_self_sub_cluster(std::optional<std::string> sub_cluster) {
  if (sub_cluster) VARNOK_CO_TRY_VOID(validate_sub_cluster(*sub_cluster));
  bool changed = false;
  {
    std::unique_lock lock(self_info_mu_);
    // Only an external client carries a sub-cluster of its own choosing.
    if (self_info_.node_role() != NodeRole::External) co_return std::expected<void, ClusterError>{};
    changed = self_info_.sub_cluster != sub_cluster;
    self_info_.sub_cluster = std::move(sub_cluster);
  }
  co_return co_await publisher_.flush(changed);
}

Task<std::expected<void, ClusterError>> ClusterManager::set_peer_accessible_ip_with_start_time(std::string peer_id,
                                                                                               int64_t peer_start_time,
                                                                                               std::string ip) {
  if (get_self_info().node_role() == NodeRole::External) {
    VARNOK_EVENT(Level::Debug, kLogTarget,
                 VARNOK_FIELDS(kv("peer_id", peer_id), kv("peer_start_time", peer_start_time), kv("ip", ip)),
                 "skip set_peer_accessible_ip_with_start_time: external node should not set peer accessible ip");
    co_return std::expected<void, ClusterError>{};
  }
  auto json = mm::accessible_ip_info_to_json({std::move(ip), peer_start_time});
  co_return co_await new_or_set_member_metadata(std::move(peer_id), "accessible_ip", std::move(json));
}

// ---- transfer readiness

Task<std::expected<void, ClusterError>> ClusterManager::publish_self_transfer_ready(uint64_t backend_epoch) {
  const int64_t lease = lease_id();
  if (lease == 0) co_return std::unexpected(ClusterError::operation_failed("Lease ID is not set"));
  const std::string key = fmt::format("{}/{}/transfer_ready", member_ext_prefix_, node_id_);
  const auto start = get_self_info().node_start_time;
  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto json = mm::transfer_ready_info_to_json(
      {static_cast<uint64_t>(start), backend_epoch, static_cast<uint64_t>(now_us)});
  auto options = etcd::PutOptions().with_lease(lease);
  auto put = co_await etcd_client().put(key, std::move(json), std::move(options));
  if (!put) {
    co_return std::unexpected(ClusterError::member_registration(fmt::format("Put {} failed: {}", key, etcd_debug(put.error()))));
  }
  VARNOK_EVENT(Level::Info, kLogTarget,
               VARNOK_FIELDS(kv("member_id", node_id_), kv("backend_epoch", backend_epoch),
                             kv("node_start_time", start), kv("lease_id", lease)),
               "publish_self_transfer_ready: put succeeded");
  co_return std::expected<void, ClusterError>{};
}

Task<std::expected<void, ClusterError>> ClusterManager::set_self_transfer_backend_epoch(uint64_t backend_epoch) {
  const std::string text = std::to_string(backend_epoch);
  bool changed = false;
  {
    std::unique_lock lock(self_info_mu_);
    auto& slot = self_info_.metadata[std::string(kEpochKey)];
    changed = slot != text;
    slot = text;
  }
  co_return co_await publisher_.flush(changed);
}

Task<std::expected<void, ClusterError>> ClusterManager::clear_self_transfer_backend_epoch() {
  bool changed = false;
  {
    std::unique_lock lock(self_info_mu_);
    changed = self_info_.metadata.erase(std::string(kEpochKey)) > 0;
  }
  co_return co_await publisher_.flush(changed);
}

void ClusterManager::apply_transfer_ready_snapshot_to_members(std::unordered_map<std::string, ClusterMember>& members,
                                                              const std::map<std::string, TransferReadyInfo>& snapshot) {
  for (auto& [id, member] : members) {
    auto epoch = epoch_from_metadata(member.metadata);
    if (auto it = snapshot.find(id);
        it != snapshot.end() && it->second.node_start_time == static_cast<uint64_t>(member.node_start_time)) {
      epoch = epoch ? std::max(*epoch, it->second.backend_epoch) : it->second.backend_epoch;
    }
    if (epoch) {
      member.metadata[std::string(kEpochKey)] = std::to_string(*epoch);
    } else {
      member.metadata.erase(std::string(kEpochKey));
    }
  }
}

}  // namespace communication_core::membership
