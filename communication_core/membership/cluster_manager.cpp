// Construction, accessors, join, registration and leave of the cluster manager.
#include "communication_core/membership/cluster_manager.h"

#include <unistd.h>

#include "communication_core/membership/address_selection.h"
#include "communication_core/membership/etcd_ops.h"
#include "communication_core/membership/fencing.h"
#include "communication_core/membership/membership_log.h"
#include "communication_core/membership/rdma_resolution.h"
#include "varnok_framework/etcd/prefix_scan.h"
#include "varnok_davad_contract/membership/text_util.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/text.h"
#include "varnok_framework/uuid_v4.h"

namespace communication_core::membership {

namespace {

namespace mm = varnok_davad_contract::member_metadata;
using varnok_davad_contract::debug_string_list;

constexpr int kLeaseGrantAttempts = 10;
constexpr int kRegisterTxnAttempts = 30;
constexpr int kLeaveDeleteAttempts = 3;
constexpr auto kMasterPollInterval = std::chrono::milliseconds(500);
constexpr auto kMasterWaitWarnPeriod = std::chrono::seconds(10);

std::optional<std::string> metadata_value(const ClusterMember& m, const std::string& key) {
  auto it = m.metadata.find(key);
  if (it == m.metadata.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::expected<void, ClusterError> validate_sub_cluster(const std::string& sub_cluster) {
  const auto trimmed = varnok_framework::trim_unicode(sub_cluster);
  if (trimmed.empty()) return std::unexpected(ClusterError::invalid_configuration("sub_cluster must be a non-empty string"));
  if (trimmed.size() != sub_cluster.size()) {
    return std::unexpected(
        ClusterError::invalid_configuration("sub_cluster must not have leading/trailing whitespace"));
  }
  return {};
}

// ---- construction

Task<std::expected<std::shared_ptr<ClusterManager>, ClusterError>> ClusterManager::create(ClusterManagerNewArg arg,
                                                                                          ClusterManagerDeps deps) {
  VARNOK_CO_TRY_VOID(validate_cluster_manager_rdma_control_init(arg.rdma_control_init));
  VARNOK_CO_TRY(auto client, co_await connect_etcd_client_with_retries(arg.etcd_endpoints));
  VARNOK_CO_TRY(auto addresses, select_local_addresses(arg.network));
  if (arg.metadata.contains("sub_cluster")) {
    co_return std::unexpected(ClusterError::invalid_configuration(
        "ClusterManagerNewArg.metadata must not contain sub_cluster; use ClusterManagerNewArg.sub_cluster"));
  }
  if (arg.metadata.contains("local_ipc_root")) {
    co_return std::unexpected(ClusterError::invalid_configuration(
        "ClusterManagerNewArg.metadata must not contain local_ipc_root; use ClusterManagerNewArg.local_ipc_root"));
  }
  if (arg.local_ipc_root) {
    VARNOK_CO_TRY(auto root, normalize_local_ipc_root_for_metadata(*arg.local_ipc_root));
    arg.metadata["local_ipc_root"] = std::move(root);
  }
  // Reading the machine facts blocks briefly on small files.
  auto machine_facts = deps.machine_facts;
  // Named first: g++ 12 frees a temporary closure inside a co_await expression twice.
  auto enrich = [md = std::move(arg.metadata), machine_facts]() mutable {
    return enrich_member_metadata(std::move(md), machine_facts);
  };
  auto enrich_job = varnok_framework::spawn_blocking(std::move(enrich));
  auto metadata = co_await enrich_job.async_join();
  if (!metadata) co_return std::unexpected(ClusterError::unknown(fmt::format("{}", metadata.error())));
  if (arg.sub_cluster) VARNOK_CO_TRY_VOID(validate_sub_cluster(*arg.sub_cluster));

  ClusterMember self;
  self.id = arg.member_id ? *arg.member_id : varnok_framework::new_uuid_v4_string();
  self.addresses = std::move(addresses);
  self.port = arg.port;
  self.node_start_time = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  self.metadata = std::move(*metadata);
  self.sub_cluster = arg.sub_cluster;
  self.network = arg.network;
  VARNOK_DEBUG(kLogTarget, "Created cluster member: {}", varnok_davad_contract::codec::debug_string(self));

  auto rdma = co_await initial_self_rdma_resolved_config(arg.rdma_control_init, self.node_start_time);
  co_return std::shared_ptr<ClusterManager>(
      new ClusterManager(arg, std::move(deps), std::move(client), std::move(self), std::move(rdma)));
}

ClusterManager::ClusterManager(ClusterManagerNewArg& arg, ClusterManagerDeps deps, etcd::Client client,
                               ClusterMember self, mm::MemberRdmaResolvedConfig rdma)
    : deps_(std::move(deps)),
      node_id_(self.id),
      cluster_name_(arg.cluster_name),
      member_base_prefix_(mm::cluster_member_base_prefix(arg.cluster_name)),
      member_ext_prefix_(mm::cluster_member_ext_prefix(arg.cluster_name)),
      etcd_endpoints_(arg.etcd_endpoints),
      etcd_client_(std::move(client)),
      self_info_(std::move(self)),
      event_tx_(varnok_framework::broadcast<ClusterEvent>(100).first),
      rdma_(*this, arg.rdma_control_init, std::move(rdma)),
      transfer_links_(*this, arg.cluster_name) {}

ClusterManager::~ClusterManager() = default;

// ---- accessors

void ClusterManager::attach_view(ClusterManagerView view) {
  if (!view_.set(std::move(view))) varnok_framework::panic("ClusterManager view attached twice");
}

const ClusterManagerView& ClusterManager::view() const {
  const auto* v = view_.get();
  if (v == nullptr) varnok_framework::panic("ClusterManager view accessed before attach_view");
  return *v;
}

etcd::Client ClusterManager::etcd_client() const {
  std::shared_lock lock(etcd_client_mu_);
  return etcd_client_;
}

void ClusterManager::replace_etcd_client(etcd::Client client) {
  std::unique_lock lock(etcd_client_mu_);
  std::swap(etcd_client_, client);
}

std::string ClusterManager::member_key() const { return fmt::format("{}/{}", member_base_prefix_, node_id_); }

ClusterMember ClusterManager::get_self_info() const {
  std::shared_lock lock(self_info_mu_);
  return self_info_;
}

std::vector<ClusterMember> ClusterManager::get_members() const {
  std::shared_lock lock(members_mu_);
  std::vector<ClusterMember> out;
  out.reserve(members_.size());
  for (const auto& [_, m] : members_) out.push_back(m);
  return out;
}

std::vector<ClusterMember> ClusterManager::get_client_members() const {
  std::shared_lock lock(members_mu_);
  std::vector<ClusterMember> out;
  for (const auto& [_, m] : members_) {
    if (m.node_role() == NodeRole::Client) out.push_back(m);
  }
  return out;
}

std::optional<ClusterMember> ClusterManager::get_master_member() const {
  auto self = get_self_info();
  if (self.node_role() == NodeRole::Master) return self;
  std::shared_lock lock(members_mu_);
  for (const auto& [_, m] : members_) {
    if (m.node_role() == NodeRole::Master) return m;
  }
  return std::nullopt;
}

std::optional<ClusterMember> ClusterManager::get_member_info_cached(const std::string& id) const {
  std::shared_lock lock(members_mu_);
  auto it = members_.find(id);
  return it == members_.end() ? std::nullopt : std::optional<ClusterMember>(it->second);
}

std::optional<ClusterMember> ClusterManager::get_prev_member_info(const std::string& id) const {
  std::shared_lock lock(prev_members_mu_);
  auto it = prev_members_.find(id);
  return it == prev_members_.end() ? std::nullopt : std::optional<ClusterMember>(it->second);
}

bool ClusterManager::is_watching() const {
  std::shared_lock lock(inner_mu_);
  return inner_.watching;
}

int64_t ClusterManager::lease_id() const {
  std::shared_lock lock(inner_mu_);
  return inner_.lease_id;
}

varnok_framework::BroadcastReceiver<ClusterEvent> ClusterManager::listen() const {
  std::shared_lock lock(inner_mu_);
  return event_tx_.subscribe();
}

SpawnedTask ClusterManager::spawn_task(std::string name, Task<void> body) const {
  auto handle = view().upgrade("spawn")->spawn_boxed(std::move(body));
  return SpawnedTask{std::move(name), std::move(handle)};
}

// ---- join

Task<std::expected<void, ClusterError>> ClusterManager::join_cluster() {
  auto keep = shared_from_this();
  VARNOK_INFO(kLogTarget, "Joining cluster with member ID: {}", node_id_);
  std::string last_error;
  int64_t granted = 0;
  for (int attempt = 1; attempt <= kLeaseGrantAttempts; ++attempt) {
    auto lease = co_await etcd_client().lease_grant(kMemberLeaseTtl.count(), 0);
    if (lease) {
      granted = lease->id;
      break;
    }
    last_error = fmt::format("lease_grant failed (attempt {}/{}): {}", attempt, kLeaseGrantAttempts,
                             etcd_debug(lease.error()));
    VARNOK_WARN(kLogTarget, "{}", last_error);
    co_await varnok_framework::sleep_for(linear_retry_delay(attempt));
  }
  if (granted == 0) {
    co_return std::unexpected(ClusterError::lease_creation(
        etcd_endpoints_, last_error.empty() ? "lease_grant failed without error message" : last_error));
  }
  {
    std::unique_lock lock(inner_mu_);
    inner_.lease_id = granted;
  }
  VARNOK_INFO(kLogTarget, "Created lease with ID: {}", granted);

  bool member_key_written = false;
  auto fail = [&](ClusterError e) -> Task<std::expected<void, ClusterError>> {
    co_await release_failed_join(member_key_written);
    co_return std::unexpected(std::move(e));
  };
  if (auto r = start_lease_keepalive(); !r) co_return co_await fail(std::move(r).error());
  if (auto r = transfer_links_.start(granted); !r) co_return co_await fail(std::move(r).error());

  const NodeRole role = get_self_info().node_role();
  if (role == NodeRole::Client || role == NodeRole::External) {
    auto network = co_await wait_master_member_network_config();
    if (!network) co_return co_await fail(std::move(network).error());
    if (*network) {
      const auto before = get_self_info().addresses;
      auto after = filter_addresses_by_network_cfg(before, **network);
      if (!after) co_return co_await fail(std::move(after).error());
      if (*after != before) {
        VARNOK_INFO(kLogTarget, "Applied master.network config to local IP addresses: before={}, after={}",
                    debug_string_list(before), debug_string_list(*after));
        std::unique_lock lock(self_info_mu_);
        self_info_.addresses = std::move(*after);
      }
    }
  }
  auto registered = co_await register_member_info();
  // A registration error may come after the key was written (fencing); release it as well.
  member_key_written = true;
  if (!registered) co_return co_await fail(std::move(registered).error());
  VARNOK_INFO(kLogTarget, "Successfully joined cluster");
  if (auto synced = co_await sync_cluster_members(); !synced) co_return co_await fail(std::move(synced).error());
  co_return std::expected<void, ClusterError>{};
}

Task<void> ClusterManager::release_failed_join(bool member_key_written) {
  std::optional<SpawnedTask> keepalive;
  int64_t lease = 0;
  {
    std::unique_lock lock(inner_mu_);
    keepalive = std::exchange(inner_.keepalive_task, std::nullopt);
    lease = std::exchange(inner_.lease_id, 0);
  }
  if (keepalive) keepalive->abort();
  transfer_links_.stop();
  auto client = etcd_client();
  if (member_key_written) {
    // Only our own registration: the key is deleted when it is still bound to our lease.
    auto key = member_key();
    auto txn = etcd::TxnRequest()
                   .when(etcd::Compare::lease(key, etcd::Compare::Op::Equal, lease))
                   .then(etcd::TxnOp::del(key));
    (void)co_await client.txn(std::move(txn));
  }
  if (lease != 0) {
    if (auto r = co_await client.lease_revoke(lease); !r) {
      VARNOK_WARN(kLogTarget, "revoking the lease of a failed join failed: lease_id={} err={}", lease, r.error());
    }
  }
}

Task<std::expected<std::optional<NetworkConfig>, ClusterError>> ClusterManager::wait_master_member_network_config() {
  const std::string prefix = member_base_prefix_ + "/";
  auto warn_at = std::chrono::steady_clock::now() + kMasterWaitWarnPeriod;
  for (;;) {
    std::vector<ClusterMember> masters;
    auto scanned = co_await etcd::scan_etcd_prefix_paginated<etcd::NoScanError>(
        etcd_client(), prefix, [&](const etcd::KeyValue& kv) -> std::expected<void, etcd::NoScanError> {
          if (kv.key.starts_with(prefix) && kv.key.find('/', prefix.size()) != std::string::npos) return {};
          if (!varnok_framework::is_valid_utf8(kv.value)) {
            VARNOK_WARN(kLogTarget, "wait_master_member_network_config: skipping invalid UTF-8 key={}", kv.key);
            return {};
          }
          auto member = varnok_davad_contract::cluster_member_from_json(kv.value);
          if (!member) {
            VARNOK_WARN(kLogTarget, "wait_master_member_network_config: skipping invalid JSON key={}, err={}", kv.key,
                        member.error());
            return {};
          }
          if (member->node_role() == NodeRole::Master) masters.push_back(std::move(*member));
          return {};
        });
    if (!scanned) {
      co_return std::unexpected(ClusterError::member_sync(fmt::format("Get {} failed: {}", prefix, scanned.error())));
    }
    if (masters.size() == 1) co_return masters.front().network;
    if (masters.size() > 1) {
      std::vector<std::string> ids;
      for (const auto& m : masters) ids.push_back(m.id);
      co_return std::unexpected(
          ClusterError::invalid_configuration(fmt::format("Multiple master nodes found: {}", debug_string_list(ids))));
    }
    if (std::chrono::steady_clock::now() >= warn_at) {
      VARNOK_WARN(kLogTarget, "wait_master_member_network_config: waiting for master member record (prefix={})",
                  prefix);
      warn_at = std::chrono::steady_clock::now() + kMasterWaitWarnPeriod;
    }
    co_await varnok_framework::sleep_for(kMasterPollInterval);
  }
}

Task<std::expected<void, ClusterError>> ClusterManager::init_after_join() {
  publisher_.start();
  if (auto r = co_await start_watching(); !r) {
    VARNOK_WARN(kLogTarget, "Failed to start watching: {}", r.error());
    co_return r;
  }
  share_group_.start();
  co_return rdma_.start();
}

// ---- registration

Task<std::expected<bool, ClusterError>> ClusterManager::try_register_member_key(std::string key, std::string json,
                                                                                int64_t lease) {
  for (int attempt = 1;; ++attempt) {
    auto put_options = etcd::PutOptions().with_lease(lease);
    auto txn = etcd::TxnRequest()
                   .when(etcd::Compare::create_revision(key, etcd::Compare::Op::Equal, 0))
                   .then(etcd::TxnOp::put(key, json, std::move(put_options)));
    auto reply = co_await etcd_client().txn(std::move(txn));
    if (reply) co_return reply->succeeded;
    if (!is_transient_etcd_error(reply.error())) {
      co_return std::unexpected(ClusterError::member_registration(
          fmt::format("Transaction failed (non-retryable): {}", etcd_debug(reply.error()))));
    }
    if (attempt >= kRegisterTxnAttempts) {
      co_return std::unexpected(ClusterError::member_registration(fmt::format(
          "Transaction failed after {} transient errors: {}", attempt, etcd_debug(reply.error()))));
    }
    if (attempt % 10 == 1) {
      VARNOK_WARN(kLogTarget, "Member registration txn transient error; retrying: attempt={} member_key={} err={}",
                  attempt, key, etcd_debug(reply.error()));
    }
    co_await varnok_framework::sleep_for(linear_retry_delay(attempt));
  }
}

namespace {

struct StoredMember {
  ClusterMember member;
  int64_t lease = 0;
};

Task<std::expected<std::optional<StoredMember>, ClusterError>> read_stored_member(etcd::Client client, std::string key) {
  auto got = co_await client.range(key);
  if (!got) {
    co_return std::unexpected(
        ClusterError::member_registration(fmt::format("Get existing member '{}' failed: {}", key, etcd_debug(got.error()))));
  }
  if (got->kvs.empty()) co_return std::nullopt;
  auto member = varnok_davad_contract::cluster_member_from_json(got->kvs.front().value);
  if (!member) {
    co_return std::unexpected(
        ClusterError::member_registration(fmt::format("Parse existing member '{}' failed: {}", key, member.error())));
  }
  co_return StoredMember{std::move(*member), got->kvs.front().lease};
}

bool same_process(const ClusterMember& a, const ClusterMember& b) {
  auto pa = metadata_value(a, "pid");
  auto pb = metadata_value(b, "pid");
  return a.node_start_time == b.node_start_time && pa && pb && *pa == *pb;
}

}  // namespace

Task<std::expected<bool, ClusterError>> ClusterManager::existing_member_record_matches_current_process(std::string key) {
  const auto self = get_self_info();
  VARNOK_CO_TRY(auto stored, co_await read_stored_member(etcd_client(), key));
  co_return stored && same_process(stored->member, self);
}

Task<std::expected<bool, ClusterError>> ClusterManager::revoke_same_identity_stale_member_registration(std::string key) {
  const auto self = get_self_info();
  auto client = etcd_client();
  VARNOK_CO_TRY(auto stored, co_await read_stored_member(client, key));
  if (!stored) co_return false;
  const auto& existing = stored->member;
  auto same_value = [&](const char* k) {
    auto a = metadata_value(self, k);
    auto b = metadata_value(existing, k);
    return a && b && *a == *b;
  };
  if (!same_value("hostname") && !same_value("product_uuid")) co_return false;
  const auto current_pid = metadata_value(self, "pid");
  const auto existing_pid = metadata_value(existing, "pid");
  if (same_process(existing, self)) {
    VARNOK_INFO(kLogTarget, "Stale-member takeover not needed: existing record matches current process: member_key={}",
                key);
    co_return true;
  }
  const bool gone = recorded_pid_alive(existing_pid) == std::optional<bool>(false) && existing_pid != current_pid;
  const bool newer = existing.node_start_time > self.node_start_time;
  if (newer && !gone) co_return false;
  if (newer) {
    VARNOK_INFO(kLogTarget,
                "Revoking stale member registration with newer start_time because existing pid is gone: "
                "member_key={}, existing_start_time={}, current_start_time={}, existing_pid={}, current_pid={}",
                key, existing.node_start_time, self.node_start_time, varnok_davad_contract::debug_optional_string(existing_pid),
                varnok_davad_contract::debug_optional_string(current_pid));
  }
  VARNOK_INFO(kLogTarget,
              "Revoking stale member registration before retry: member_key={}, existing_start_time={}, "
              "current_start_time={}, existing_lease_id={}",
              key, existing.node_start_time, self.node_start_time, stored->lease);
  if (stored->lease != 0) {
    if (auto r = co_await client.lease_revoke(stored->lease); !r) {
      co_return std::unexpected(ClusterError::member_registration(fmt::format(
          "Revoke stale member lease failed: member_key={}, lease_id={}, err={}", key, stored->lease, etcd_debug(r.error()))));
    }
  } else if (auto r = co_await client.del(key); !r) {
    co_return std::unexpected(ClusterError::member_registration(
        fmt::format("Delete stale member key failed: member_key={}, err={}", key, etcd_debug(r.error()))));
  }
  co_return true;
}

Task<std::expected<void, ClusterError>> ClusterManager::register_member_info() {
  const std::string key = member_key();
  std::string json;
  {
    std::shared_lock lock(self_info_mu_);
    json = varnok_davad_contract::cluster_member_to_json(self_info_);
  }
  const int64_t lease = lease_id();
  if (lease == 0) co_return std::unexpected(ClusterError::operation_failed("Lease ID is not set"));
  VARNOK_CO_TRY(bool created, co_await try_register_member_key(key, json, lease));
  if (created) co_return co_await finalize_member_registration_success(key, "Successfully registered member");
  VARNOK_CO_TRY(bool ours, co_await existing_member_record_matches_current_process(key));
  if (ours) {
    co_return co_await finalize_member_registration_success(
        key, "Member key already registered by current process; treating as success");
  }
  VARNOK_CO_TRY(bool revoked, co_await revoke_same_identity_stale_member_registration(key));
  if (!revoked) {
    co_return std::unexpected(
        ClusterError::member_registration(fmt::format("Member with key '{}' already exists in cluster", key)));
  }
  VARNOK_CO_TRY(bool created_again, co_await try_register_member_key(key, json, lease));
  if (created_again) {
    co_return co_await finalize_member_registration_success(key,
                                                            "Successfully registered member after stale-member takeover");
  }
  VARNOK_CO_TRY(bool ours_now, co_await existing_member_record_matches_current_process(key));
  if (ours_now) {
    co_return co_await finalize_member_registration_success(
        key, "Member key already registered by current process after takeover attempt; treating as success");
  }
  co_return std::unexpected(
      ClusterError::member_registration(fmt::format("Member with key '{}' still exists after stale-member takeover", key)));
}

Task<std::expected<void, ClusterError>> ClusterManager::finalize_member_registration_success(std::string key,
                                                                                            std::string message) {
  VARNOK_INFO(kLogTarget, "{}: {}", message, key);
  const auto self = get_self_info();
  auto root = metadata_value(self, "local_ipc_root");
  if (!root) co_return std::expected<void, ClusterError>{};
  co_return co_await fence_same_instance_local_ipc_processes(node_id_, cluster_name_, *root);
}

// ---- leave

Task<std::expected<void, ClusterError>> ClusterManager::delete_member_key_on_leave() {
  const std::string key = member_key();
  for (int attempt = 1;; ++attempt) {
    auto r = co_await etcd_client().del(key);
    if (r) co_return std::expected<void, ClusterError>{};
    if (!is_retryable_member_delete_error(r.error())) {
      co_return std::unexpected(ClusterError::member_deletion(fmt::format("Delete {} failed: {}", key, etcd_debug(r.error()))));
    }
    if (attempt >= kLeaveDeleteAttempts) {
      VARNOK_WARN(kLogTarget, "member delete still failing during shutdown; relying on lease cleanup fallback");
      co_return std::expected<void, ClusterError>{};
    }
    VARNOK_WARN(kLogTarget, "member delete transient error during shutdown; retrying");
    co_await varnok_framework::sleep_for(linear_retry_delay(attempt));
  }
}

Task<std::expected<void, ClusterError>> ClusterManager::leave_cluster() {
  auto keep = shared_from_this();
  VARNOK_INFO(kLogTarget, "Leaving cluster");
  stop_watching();
  rdma_.stop();
  share_group_.stop();
  // A failed share-group clean-up is reported, but the member still leaves.
  auto cleanup = co_await share_group_.cleanup_on_leave();
  if (!cleanup) VARNOK_WARN(kLogTarget, "share-group clean-up during leave failed: {}", cleanup.error());
  transfer_links_.stop();
  std::optional<SpawnedTask> keepalive;
  {
    std::unique_lock lock(inner_mu_);
    keepalive = std::exchange(inner_.keepalive_task, std::nullopt);
  }
  if (keepalive) {
    keepalive->abort();
    VARNOK_INFO(kLogTarget, "Stopped lease keepalive task");
  }
  VARNOK_CO_TRY_VOID(co_await delete_member_key_on_leave());
  VARNOK_INFO(kLogTarget, "Successfully left cluster");
  if (!cleanup) co_return std::unexpected(std::move(cleanup).error());
  co_return std::expected<void, ClusterError>{};
}

}  // namespace communication_core::membership
