// ClusterManager: one node's membership in etcd. Construction connects to etcd and builds the
// node's own record; join grants a lease, keeps it alive (with a peer's help when the node's own
// etcd path fails), registers the member key (taking over a stale registration of the same node
// and fencing its earlier process) and loads the member list. Background tasks then watch the
// membership (events on a broadcast channel), publish the own record, keep the share-group key and
// the RDMA records current. Leave stops them and removes the member key.
//
// Every field that several tasks share sits behind its own short reader-writer lock, never held
// across a wait and never two at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "communication_core/membership/metadata_enrichment.h"
#include "communication_core/membership/rdma_resolution.h"
#include "communication_core/transfer/transfer_link_p2p_snapshot.h"
#include "communication_core/transfer/transfer_link_record.h"
#include "communication_core/transfer/transfer_link_writer.h"
#include "varnok_davad_contract/membership/member_metadata.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/etcd/client.h"
#include "varnok_framework/expected.h"
#include "varnok_framework/logical_module.h"
#include "varnok_framework/sync.h"

namespace communication_core::membership {

using varnok_davad_contract::ClusterError;
using varnok_davad_contract::ClusterEvent;
using varnok_davad_contract::ClusterManagerNewArg;
using varnok_davad_contract::ClusterMember;
using varnok_davad_contract::NetworkConfig;
using varnok_davad_contract::NodeRole;
using varnok_davad_contract::member_metadata::MemberRdmaTransferEngineRuntime;
using varnok_davad_contract::member_metadata::MemberRdmaTransferEngineState;
using varnok_davad_contract::member_metadata::ShareGroupOwnerRef;
using varnok_davad_contract::member_metadata::TransferReadyInfo;
using varnok_framework::Task;
namespace etcd = varnok_framework::etcd;

class ClusterManager;

// The TTL of the lease a member key is bound to; the keepalive renews it well within.
inline constexpr std::chrono::seconds kMemberLeaseTtl{90};

// What the cluster manager needs of the framework it lives in.
class ClusterManagerViewTrait : public varnok_framework::FrameworkServices {
 public:
  virtual std::shared_ptr<ClusterManager> cluster_manager() const = 0;
};
using ClusterManagerView = varnok_framework::ModuleView<ClusterManagerViewTrait>;

// A named background task of the manager; abort() cancels it, dropping it lets it run on.
struct SpawnedTask {
  std::string name;
  varnok_framework::JoinHandle<void> handle;
  void abort() { handle.abort(); }
};

// ---- peer-assisted keepalive ---------------------------------------------------------------------

struct PeerKeepaliveAttempt {
  enum class Kind : uint8_t { Disabled, NoReachablePeer, Succeeded, Failed };
  Kind kind = Kind::Disabled;
  std::optional<std::string> peer_id;  // Succeeded: the helper; Failed: the peer asked
  std::string error;                   // Failed only
};

// Asks another member to renew this node's lease.
class LeaseKeepalivePeerHelper {
 public:
  virtual ~LeaseKeepalivePeerHelper() = default;
  virtual Task<PeerKeepaliveAttempt> try_keepalive_via_peer(int64_t lease_id, std::chrono::nanoseconds timeout) = 0;
};

// ---- the manager -----------------------------------------------------------------------------------

struct SelfMemberPublishRuntime {
  uint64_t revision_counter = 0;
  uint64_t dirty_revision = 0;
  uint64_t published_revision = 0;
  uint64_t retry_delay_ms = 200;
  // The current delay; the next one doubles up to 5000 ms.
  uint64_t next_retry_delay_ms();
};

struct ShareGroupBindingState {
  std::optional<ShareGroupOwnerRef> desired;
  std::optional<ShareGroupOwnerRef> applied;
  uint64_t retry_delay_ms = 200;
};

// A sub-cluster name is non-empty and has no surrounding whitespace.
std::expected<void, ClusterError> validate_sub_cluster(const std::string& sub_cluster);

struct ClusterManagerDeps {
  MachineFactSources machine_facts{};
};

class ClusterManager : public std::enable_shared_from_this<ClusterManager> {
 public:
  // Validates the argument, connects to etcd (ten attempts), selects the addresses and builds the
  // own record; joins nothing.
  static Task<std::expected<std::shared_ptr<ClusterManager>, ClusterError>> create(ClusterManagerNewArg arg,
                                                                                   ClusterManagerDeps deps = {});
  ~ClusterManager();

  // ---- accessors
  void attach_view(ClusterManagerView view);  // panics when attached twice
  const ClusterManagerView& view() const;     // panics before attach_view
  etcd::Client etcd_client() const;
  void replace_etcd_client(etcd::Client client);
  const std::vector<std::string>& etcd_endpoints() const { return etcd_endpoints_; }
  const std::string& node_id() const { return node_id_; }
  const std::string& cluster_name() const { return cluster_name_; }
  const std::string& member_ext_prefix() const { return member_ext_prefix_; }
  std::string member_key() const;
  ClusterMember get_self_info() const;
  std::vector<ClusterMember> get_members() const;
  std::vector<ClusterMember> get_client_members() const;
  std::optional<ClusterMember> get_master_member() const;
  std::optional<ClusterMember> get_member_info_cached(const std::string& id) const;
  std::optional<ClusterMember> get_prev_member_info(const std::string& id) const;
  bool is_watching() const;
  int64_t lease_id() const;
  varnok_framework::BroadcastReceiver<ClusterEvent> listen() const;

  // ---- join and leave
  Task<std::expected<void, ClusterError>> join_cluster();
  Task<std::expected<std::optional<NetworkConfig>, ClusterError>> wait_master_member_network_config();
  // The init step after a join: publish actor, watch, share-group task, RDMA sync.
  Task<std::expected<void, ClusterError>> init_after_join();
  Task<std::expected<void, ClusterError>> leave_cluster();

  // ---- registration
  Task<std::expected<void, ClusterError>> register_member_info();
  Task<std::expected<bool, ClusterError>> try_register_member_key(std::string key, std::string json, int64_t lease);
  Task<std::expected<bool, ClusterError>> existing_member_record_matches_current_process(std::string key);
  Task<std::expected<bool, ClusterError>> revoke_same_identity_stale_member_registration(std::string key);
  Task<std::expected<void, ClusterError>> finalize_member_registration_success(std::string key, std::string message);

  // ---- watching
  Task<std::expected<void, ClusterError>> start_watching();
  void stop_watching();
  Task<std::expected<void, ClusterError>> sync_cluster_members();

  // ---- own record publication
  uint64_t mark_self_member_publish_changed();
  void mark_self_member_publish_retry_needed();
  std::optional<uint64_t> current_dirty_self_member_publish_revision() const;
  Task<std::expected<void, ClusterError>> flush_self_member_info_update(std::string_view reason, bool changed);
  void start_self_member_publish_actor();
  Task<std::expected<void, ClusterError>> new_or_set_member_metadata(std::string member_id, std::string key,
                                                                     std::string value);
  Task<std::expected<void, ClusterError>> set_listening_port(uint16_t port);
  // Validates a given name; changes the record of an external client only.
  Task<std::expected<void, ClusterError>> set_self_sub_cluster(std::optional<std::string> sub_cluster);
  Task<std::expected<void, ClusterError>> set_peer_accessible_ip_with_start_time(std::string peer_id,
                                                                                 int64_t peer_start_time,
                                                                                 std::string ip);

  // ---- transfer readiness and links
  Task<std::expected<void, ClusterError>> publish_self_transfer_ready(uint64_t backend_epoch);
  Task<std::expected<void, ClusterError>> set_self_transfer_backend_epoch(uint64_t backend_epoch);
  Task<std::expected<void, ClusterError>> clear_self_transfer_backend_epoch();
  static void apply_transfer_ready_snapshot_to_members(std::unordered_map<std::string, ClusterMember>& members,
                                                       const std::map<std::string, TransferReadyInfo>& snapshot);
  // The reports never wait; a report between equal ids is accepted and dropped.
  std::expected<void, ClusterError> try_report_transfer_link_p2p(std::string from, std::string to,
                                                                 const transfer::TransferLinkRecord& record) const;
  std::expected<void, ClusterError> try_report_transfer_link_te(std::string from, std::string to,
                                                                const transfer::TransferLinkRecord& record) const;
  // The pair as a P2P link, then (only when that was queued) as a transfer-engine link.
  std::expected<void, ClusterError> try_report_transfer_engine_route(std::string from, std::string to,
                                                                     const transfer::TransferLinkRecord& record) const;
  // The queue's sending end, for producers that report directly (tier manager, engine client).
  transfer::TransferLinkEtcdWriterHandle transfer_link_writer() const;
  void stop_transfer_link_writer();
  // The reader of the cluster's P2P link records. One per manager, made on first use with the
  // current etcd client, so every caller shares one load and one watch task.
  transfer::TransferLinkP2pSnapshotSource transfer_link_p2p_snapshot_source() const;

  // ---- lease keepalive
  std::shared_ptr<LeaseKeepalivePeerHelper> lease_keepalive_peer_helper() const;
  // Stores the helper once; a later one is dropped.
  void set_lease_keepalive_peer_helper(std::shared_ptr<LeaseKeepalivePeerHelper> helper);
  // Renews another member's lease from here, only when `lease_id` is the lease of the member key
  // of `member_id`.
  Task<std::expected<void, std::string>> assist_keepalive_once(std::string member_id, int64_t lease_id,
                                                                std::chrono::nanoseconds timeout);

  // ---- share group
  Task<std::expected<void, ClusterError>> set_self_share_group_binding(ShareGroupOwnerRef owner);
  void start_share_group_reconcile();
  Task<std::expected<void, ClusterError>> reconcile_share_group_binding_once();
  Task<std::expected<void, ClusterError>> shutdown_share_group_binding_cleanup();

  // ---- RDMA
  std::expected<void, ClusterError> start_self_rdma_sync();
  varnok_davad_contract::member_metadata::MemberRdmaResolvedConfig current_self_rdma_resolved_config() const;
  varnok_framework::WatchReceiver<varnok_davad_contract::member_metadata::MemberRdmaResolvedConfig>
  watch_self_rdma_resolved_config() const;
  void set_self_rdma_transfer_engine_runtime(uint64_t consecutive_start_failures, MemberRdmaTransferEngineState state);

 private:
  struct Inner {
    std::optional<SpawnedTask> keepalive_task;
    std::optional<SpawnedTask> watch_task;
    std::optional<SpawnedTask> transfer_link_writer_task;
    std::optional<SpawnedTask> self_member_publish_task;
    std::optional<SpawnedTask> share_group_task;
    std::optional<SpawnedTask> self_rdma_sync_task;
    std::optional<varnok_framework::Receiver<transfer::TransferLinkEtcdWrite>> transfer_link_writer_rx;
    int64_t lease_id = 0;
    bool watching = false;
  };

  ClusterManager(ClusterManagerNewArg& arg, ClusterManagerDeps deps, etcd::Client client, ClusterMember self,
                 varnok_davad_contract::member_metadata::MemberRdmaResolvedConfig rdma,
                 transfer::TransferLinkEtcdWriterHandle transfer_link_writer,
                 varnok_framework::Receiver<transfer::TransferLinkEtcdWrite> transfer_link_writer_rx);

  SpawnedTask spawn_task(std::string name, Task<void> body) const;
  std::expected<void, ClusterError> start_lease_keepalive();
  std::expected<void, ClusterError> start_transfer_link_writer();
  Task<void> release_failed_join(bool member_key_written);
  Task<std::expected<void, ClusterError>> delete_member_key_on_leave();

  struct Snapshot {
    std::unordered_map<std::string, ClusterMember> members;
  };
  Task<std::expected<Snapshot, ClusterError>> load_snapshot(bool skip_self);
  Task<void> watch_loop();

  Task<std::expected<void, ClusterError>> publish_self_member_info_revision_once(uint64_t revision);
  Task<void> self_member_publish_loop();
  Task<std::expected<int64_t, ClusterError>> resolve_member_lease_id(const std::string& member_id);

  Task<std::expected<int64_t, ClusterError>> resolve_share_group_owner_lease(const ShareGroupOwnerRef& owner);
  Task<std::expected<void, ClusterError>> put_share_group_member_key(const ShareGroupOwnerRef& owner, int64_t lease);
  Task<std::expected<void, ClusterError>> delete_share_group_member_key(const ShareGroupOwnerRef& owner);
  Task<void> share_group_loop();

  Task<void> self_rdma_sync_loop(int64_t lease, ClusterMember self);

  // Construction-time values.
  const ClusterManagerDeps deps_;
  const varnok_davad_contract::ClusterManagerRdmaControlInit rdma_control_init_;
  const std::string node_id_;
  const std::string cluster_name_;
  const std::string member_base_prefix_;
  const std::string member_ext_prefix_;
  const std::string transfer_link_p2p_prefix_;
  const std::string transfer_link_te_prefix_;
  const std::vector<std::string> etcd_endpoints_;

  mutable std::shared_mutex etcd_client_mu_;
  etcd::Client etcd_client_;

  mutable std::shared_mutex members_mu_;
  std::unordered_map<std::string, ClusterMember> members_;
  mutable std::shared_mutex prev_members_mu_;
  std::unordered_map<std::string, ClusterMember> prev_members_;

  mutable std::shared_mutex publish_state_mu_;
  SelfMemberPublishRuntime publish_state_;
  std::shared_ptr<varnok_framework::Notify> publish_notify_ = std::make_shared<varnok_framework::Notify>();
  std::shared_ptr<varnok_framework::AsyncMutex> flush_lock_ = std::make_shared<varnok_framework::AsyncMutex>();

  mutable std::shared_mutex share_group_mu_;
  ShareGroupBindingState share_group_;
  std::shared_ptr<varnok_framework::Notify> share_group_notify_ = std::make_shared<varnok_framework::Notify>();

  mutable std::shared_mutex rdma_config_mu_;
  varnok_davad_contract::member_metadata::MemberRdmaResolvedConfig rdma_config_;
  varnok_framework::WatchSender<varnok_davad_contract::member_metadata::MemberRdmaResolvedConfig> rdma_config_tx_;
  mutable std::shared_mutex rdma_engine_mu_;
  MemberRdmaTransferEngineRuntime rdma_engine_runtime_;

  mutable std::mutex transfer_link_writer_mu_;
  transfer::TransferLinkEtcdWriterHandle transfer_link_writer_;
  mutable std::mutex transfer_link_p2p_source_mu_;
  mutable std::optional<transfer::TransferLinkP2pSnapshotSource> transfer_link_p2p_source_;

  varnok_framework::OnceCell<ClusterManagerView> view_;
  varnok_framework::OnceCell<std::shared_ptr<LeaseKeepalivePeerHelper>> peer_helper_;

  mutable std::shared_mutex self_info_mu_;
  ClusterMember self_info_;

  mutable std::shared_mutex inner_mu_;
  Inner inner_;
  varnok_framework::BroadcastSender<ClusterEvent> event_tx_;
};

}  // namespace communication_core::membership
