// Member snapshots, the member sync of the join and the "cluster_watching" task.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "communication_core/membership/cluster_manager.h"
#include "communication_core/membership/etcd_ops.h"
#include "communication_core/membership/membership_log.h"
#include "varnok_framework/etcd/prefix_scan.h"
#include "varnok_framework/runtime.h"
#include "varnok_util/limitrate.h"
#include "varnok_framework/text.h"

namespace communication_core::membership {

namespace {

namespace mm = varnok_davad_contract::member_metadata;
using varnok_davad_contract::MemberJoined;
using varnok_davad_contract::MemberLeft;
using varnok_davad_contract::MemberUpdated;

constexpr auto kWatchPeriod = std::chrono::seconds(2);
constexpr auto kBadRecordLogInterval = std::chrono::seconds(30);

}  // namespace

Task<std::expected<ClusterManager::Snapshot, ClusterError>> ClusterManager::load_snapshot(bool skip_self) {
  const auto client = etcd_client();
  const std::string prefix = member_base_prefix_ + "/";
  Snapshot snap;
  auto members = co_await etcd::scan_etcd_prefix_paginated<etcd::NoScanError>(
      client, prefix, [&](const etcd::KeyValue& entry) -> std::expected<void, etcd::NoScanError> {
        if (entry.key.find('/', prefix.size()) != std::string::npos) return {};
        std::string error;
        if (!varnok_framework::is_valid_utf8(entry.value)) {
          error = fmt::format("Invalid UTF-8 for key '{}': {}", entry.key, "invalid utf-8 sequence");
        } else if (auto m = varnok_davad_contract::cluster_member_from_json(entry.value); !m) {
          error = fmt::format("Invalid JSON for key '{}': {}", entry.key, m.error());
        } else {
          if (!(skip_self && m->id == node_id_)) {
            auto id = m->id;
            snap.members.insert_or_assign(std::move(id), std::move(*m));
          }
          return {};
        }
        // One unreadable record is skipped, so that it cannot stall every node's view.
        if (varnok_util::limitrate::allow("membership:bad_member_record:" + entry.key, kBadRecordLogInterval)) {
          VARNOK_WARN(kLogTarget, "{}", error);
        }
        return {};
      });
  if (!members) co_return std::unexpected(ClusterError::member_sync(fmt::format("{}", members.error())));

  const std::string ext_prefix = member_ext_prefix_ + "/";
  std::map<std::string, TransferReadyInfo> ready;
  auto ready_scan = co_await etcd::scan_etcd_prefix_paginated<etcd::NoScanError>(
      client, ext_prefix, [&](const etcd::KeyValue& entry) -> std::expected<void, etcd::NoScanError> {
        const auto last = entry.key.rfind('/');
        if (last == std::string::npos || last < ext_prefix.size() ||
            std::string_view(entry.key).substr(last + 1) != "transfer_ready") {
          return {};
        }
        std::string id = entry.key.substr(ext_prefix.size(), last - ext_prefix.size());
        if (!varnok_framework::is_valid_utf8(entry.value)) {
          VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("key", entry.key), kv("err", "invalid utf-8")),
                       "ignoring invalid UTF-8 transfer_ready entry");
          return {};
        }
        auto info = mm::transfer_ready_info_from_json(entry.value);
        if (!info) {
          VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("key", entry.key), kv("err", info.error().message)),
                       "ignoring invalid transfer_ready JSON entry");
          return {};
        }
        ready.insert_or_assign(std::move(id), *info);
        return {};
      });
  if (!ready_scan) co_return std::unexpected(ClusterError::member_sync(fmt::format("{}", ready_scan.error())));
  apply_transfer_ready_snapshot_to_members(snap.members, ready);
  co_return snap;
}

Task<std::expected<void, ClusterError>> ClusterManager::sync_cluster_members() {
  VARNOK_CO_TRY(auto snap, co_await load_snapshot(true));
  const size_t n = snap.members.size();
  {
    std::unique_lock lock(members_mu_);
    members_ = std::move(snap.members);
  }
  VARNOK_INFO(kLogTarget, "Synced {} cluster members", n);
  co_return std::expected<void, ClusterError>{};
}

Task<std::expected<void, ClusterError>> ClusterManager::start_watching() {
  {
    std::unique_lock lock(inner_mu_);
    if (inner_.watching) {
      VARNOK_INFO(kLogTarget, "Cluster watching is already active");
      co_return std::expected<void, ClusterError>{};
    }
    inner_.watching = true;
  }
  VARNOK_INFO(kLogTarget, "Starting cluster watching (event callback can be set later)");
  if (!view().framework().lock()) {
    std::unique_lock lock(inner_mu_);
    inner_.watching = false;
    co_return std::unexpected(ClusterError::operation_failed("ClusterManager view has been dropped"));
  }
  auto task = spawn_task("cluster_watching", watch_loop(shared_from_this()));
  {
    std::unique_lock lock(inner_mu_);
    inner_.watch_task = std::move(task);
  }
  VARNOK_INFO(kLogTarget, "Cluster watching started successfully");
  co_return std::expected<void, ClusterError>{};
}

void ClusterManager::stop_watching() {
  std::optional<SpawnedTask> task;
  {
    std::unique_lock lock(inner_mu_);
    if (!inner_.watching) {
      VARNOK_INFO(kLogTarget, "Cluster watching is not active");
      return;
    }
    inner_.watching = false;
    task = std::exchange(inner_.watch_task, std::nullopt);
  }
  if (task) {
    task->abort();
    VARNOK_INFO(kLogTarget, "Stopped cluster watching task");
  }
}

Task<void> ClusterManager::watch_loop(std::shared_ptr<ClusterManager>) {
  const auto poller = view().register_shutdown_poller();
  std::unordered_map<std::string, ClusterMember> previous;
  uint64_t failures = 0;
  bool first = true;
  for (;;) {
    if (!poller.is_running()) co_return;
    if (!first) co_await varnok_framework::sleep_for(kWatchPeriod);
    first = false;
    if (!is_watching()) {
      VARNOK_INFO(kLogTarget, "Stopping cluster watching task");
      co_return;
    }
    auto snap = co_await load_snapshot(false);
    if (!snap) {
      if (++failures % 25 == 0) {
        VARNOK_WARN(kLogTarget, "Cluster watching member snapshot failed ({} times): member_id={}, err={}", failures,
                    node_id_, snap.error());
      }
      continue;
    }
    failures = 0;
    VARNOK_DEBUG(kLogTarget, "{} updated cluster member with kvs count: {}", node_id_, snap->members.size());
    std::vector<ClusterEvent> events;
    for (const auto& [id, _] : previous) {
      if (!snap->members.contains(id)) events.emplace_back(MemberLeft{id});
    }
    for (const auto& [id, member] : snap->members) {
      auto old = previous.find(id);
      if (old == previous.end()) {
        std::unique_lock lock(prev_members_mu_);
        prev_members_.erase(id);
        events.emplace_back(MemberJoined{member});
      } else if (old->second.node_start_time != member.node_start_time) {
        VARNOK_INFO(kLogTarget, "Restart detected for member {}, old_start_time={}, new_start_time={}", id,
                    old->second.node_start_time, member.node_start_time);
        {
          std::unique_lock lock(prev_members_mu_);
          prev_members_.erase(id);
        }
        events.emplace_back(MemberLeft{id});
        events.emplace_back(MemberJoined{member});
      } else if (old->second.addresses != member.addresses || old->second.port != member.port ||
                 old->second.metadata != member.metadata || old->second.sub_cluster != member.sub_cluster) {
        {
          std::unique_lock lock(prev_members_mu_);
          prev_members_.insert_or_assign(id, old->second);
        }
        events.emplace_back(MemberUpdated{member});
      }
    }
    {
      std::unique_lock lock(members_mu_);
      members_ = snap->members;
    }
    if (!events.empty()) {
      std::shared_lock lock(inner_mu_);
      const std::string self_quoted = varnok_framework::quoted(node_id_);
      for (auto& event : events) {
        std::visit(
            [&](const auto& e) {
              using E = std::decay_t<decltype(e)>;
              if constexpr (std::is_same_v<E, MemberJoined>) {
                VARNOK_INFO(kLogTarget, "Cluster event (no callback): Member joined at({} - {}", self_quoted, e.member.id);
              } else if constexpr (std::is_same_v<E, MemberLeft>) {
                VARNOK_INFO(kLogTarget, "Cluster event (no callback): Member left at({} - {}", self_quoted, e.id);
              } else {
                VARNOK_INFO(kLogTarget, "Cluster event (no callback): Member updated at({} - {}", self_quoted, e.member.id);
              }
            },
            event);
        if (event_tx_.send(std::move(event)) == 0) {
          VARNOK_WARN(kLogTarget, "Failed to send cluster event: receiver dropped");
        }
      }
    }
    previous = std::move(snap->members);
  }
}

}  // namespace communication_core::membership
