// ClusterManager: the framework module through which every module of a process sees the cluster.
// Membership itself (etcd, lease, watch) runs in the communication library's cluster manager; this
// module holds that object's handle, keeps the members in its own caches (synchronous reads that
// never wait for the library), mirrors the library's membership events into them and re-broadcasts
// each event to its listeners after the caches have taken it.
//
// Life: construct (builds the library object, reads the first snapshots, starts the self RDMA mirror
// and the transfer-link writer), init2_for_init_dag (joins, opens the event stream, reloads the
// caches, starts the event mirror, raises the watching flag), shutdown (leaves, releases the handle;
// the release is deferred while library objects built on it live).
//
// The event mirror never stays down while the module runs: when the library's stream ends it logs
// the cause, reopens a stream and resynchronises the caches from a fresh copy of the members. Once
// the module is shut down (or its handle is gone) the broadcast closes, so no listener waits on a
// mirror that no longer runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varnok_davad/cluster_calls.h"
#include "varnok_davad/transfer_link.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/logical_module.h"
#include "varnok_framework/sync.h"
#include "varnok_kv/error/families.h"

namespace varnok_observability {
class ObserveHandle;
}  // namespace varnok_observability

namespace varnok_davad::cluster {

using varnok_davad_contract::member_metadata::MemberRdmaResolvedConfig;
using varnok_framework::BroadcastReceiver;
using varnok_framework::WatchReceiver;
// The master lookup's error: the wait ended without a master, or several members claim the role.
using varnok_kv::ClusterManagerExtError;

// ---- IPC byte counters --------------------------------------------------------------------------

// Two shared byte counters of an external client (get bytes, put bytes); copies share them and
// they only grow.
class IpcBandwidthAttributorHandle {
 public:
  IpcBandwidthAttributorHandle() : counters_(std::make_shared<Counters>()) {}
  void add_get_bytes(std::uint64_t n) const { counters_->get.fetch_add(n, std::memory_order_relaxed); }
  void add_put_bytes(std::uint64_t n) const { counters_->put.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t get_bytes() const { return counters_->get.load(std::memory_order_relaxed); }
  std::uint64_t put_bytes() const { return counters_->put.load(std::memory_order_relaxed); }
  bool shares_counters_with(const IpcBandwidthAttributorHandle& other) const { return counters_ == other.counters_; }

 private:
  struct Counters {
    std::atomic<std::uint64_t> get{0};
    std::atomic<std::uint64_t> put{0};
  };
  std::shared_ptr<Counters> counters_;
};

// ---- module -------------------------------------------------------------------------------------

class ClusterManager;

class ClusterManagerAccessTrait {
 public:
  virtual ~ClusterManagerAccessTrait() = default;
  // Shared so that a task holding it across a wait keeps the module alive.
  virtual std::shared_ptr<ClusterManager> cluster_manager() const = 0;
};

class ClusterManagerViewTrait : public ClusterManagerAccessTrait, public varnok_framework::FrameworkServices {};

// The handle through which modules and service tasks reach the cluster manager, register shutdown
// waiters and spawn named tasks that the framework joins at shutdown. Weak: every operation panics
// once the framework is gone.
class ClusterManagerView : public varnok_framework::ModuleView<ClusterManagerViewTrait> {
 public:
  ClusterManagerView() = default;
  static ClusterManagerView create(const std::shared_ptr<ClusterManagerViewTrait>& framework) {
    return ClusterManagerView(framework);
  }
  std::shared_ptr<ClusterManager> cluster_manager() const {
    return upgrade_for_dependency("ClusterManager")->cluster_manager();
  }

 private:
  explicit ClusterManagerView(const std::shared_ptr<ClusterManagerViewTrait>& framework)
      : ModuleView(framework, "ClusterManager") {}
};

namespace detail {
struct ClosedClusterManagerRuntime;
}  // namespace detail

class ClusterManager final : public varnok_framework::LogicalModule<ClusterManagerView, ClusterError> {
 public:
  // The construct step. The cluster name and a given member id must be non-empty, printable and
  // free of '/' (they go into etcd keys unescaped). A failure after the library object was built
  // releases it. Logs nothing.
  static Task<ClusterResult<std::shared_ptr<ClusterManager>>> construct(ClusterManagerNewArg arg);

  // The init step: join, open the event stream, reload this node's record and the members, start
  // the event mirror, raise the watching flag. Once per process.
  Task<ClusterResult<>> init2_for_init_dag();
  // Records which owner's shared storage this node uses, then refreshes this node's cached record.
  Task<ClusterResult<>> set_self_share_group_binding(std::string owner_id, std::int64_t owner_start_time);
  Task<ClusterResult<>> set_self_sub_cluster(std::optional<std::string> sub_cluster);

  // Cache reads: copies, never waiting for the library.
  ClusterMember get_self_info() const;
  std::vector<ClusterMember> get_members() const;
  std::optional<ClusterMember> get_member_info_cached(std::string_view id) const;
  std::optional<ClusterMember> get_prev_member_info(std::string_view id) const;
  // A master finds itself; otherwise the first cached member whose role is Master.
  std::optional<ClusterMember> get_master_member() const;
  std::vector<ClusterMember> get_client_members() const;
  bool is_watching() const;
  std::vector<std::string> etcd_endpoints() const;
  const std::string& self_node_id() const;
  const std::string& cluster_name() const;
  // Events applied to the caches from now on, in order; lags and closes like any broadcast.
  BroadcastReceiver<ClusterEvent> listen() const;
  // This node's resolved RDMA configuration as the library last reported it.
  WatchReceiver<MemberRdmaResolvedConfig> watch_self_rdma_resolved_config() const;
  // Queue of transfer-link reports forwarded to the library.
  TransferLinkEtcdWriterHandle transfer_link_writer() const;

  // Set-once slots: the first attach wins, later ones are released.
  std::shared_ptr<varnok_observability::ObserveHandle> observe_handle() const;
  void attach_observe_handle(std::shared_ptr<varnok_observability::ObserveHandle> handle);
  std::optional<IpcBandwidthAttributorHandle> ipc_bandwidth_attributor_handle() const;
  void attach_ipc_bandwidth_attributor_handle(IpcBandwidthAttributorHandle handle);

  // The id of the one member whose role is Master: from the cache, or the first master to join
  // after the call subscribed. No time limit; the caller bounds the wait.
  Task<std::expected<std::string, ClusterManagerExtError>> find_or_wait_master_node() const;

  cr::ClosedRuntimeHandle closed_runtime_handle() const;

  void attach_view(ClusterManagerView) override {}
  // Leaves the cluster (a failure is logged) and releases the library object; while objects built
  // on it still live the release goes on in the background.
  Task<HookResult> shutdown() override;

  explicit ClusterManager(std::shared_ptr<detail::ClosedClusterManagerRuntime> runtime);
  ~ClusterManager() override;

 private:
  std::shared_ptr<detail::ClosedClusterManagerRuntime> runtime_;
};

}  // namespace varnok_davad::cluster
