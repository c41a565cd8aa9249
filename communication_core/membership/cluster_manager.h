// ClusterManager: one node's membership in etcd. Construction connects to etcd and builds the
// node's own record; join grants a lease, keeps it alive (with a peer's help when the node's own
// etcd path fails), registers the member key (taking over a stale registration of the same node
// and fencing its earlier process) and loads the member list. Background tasks then watch the
// membership (events on a broadcast channel). The publication of the own record
// (self_publish.h), the share-group binding (share_group.h), the RDMA state (self_rdma_sync.h) and
// the transfer-link records (transfer_link_reports.h) are rooms of their own. Leave stops them and
// removes the member key.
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

#include "communication_core/membership/membership_types.h"
#include "communication_core/membership/self_publish.h"
#include "communication_core/membership/self_rdma_sync.h"
#include "communication_core/membership/share_group.h"
#include "communication_core/membership/transfer_link_reports.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/expected.h"
#include "varnok_framework/sync.h"

namespace communication_core::membership {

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
  const std::vector<std::string>& etcd_endpoints() const { return etcd_endpoints_; }
  const std::string& node_id() const { return node_id_; }
  const std::string& cluster_name() const { return cluster_name_; }
  const std::string& member_ext_prefix() const { return member_ext_prefix_; }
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
  // The init step after a join: publish actor, watch, share-group task, RDMA sync.
  Task<std::expected<void, ClusterError>> init_after_join();
  Task<std::expected<void, ClusterError>> leave_cluster();
  Task<std::expected<void, ClusterError>> start_watching();
  void stop_watching();

  // ---- the own record and the member's etcd entries
  Task<std::expected<void, ClusterError>> set_listening_port(uint16_t port);
  // Validates a given name; changes the record of an external client only.
  Task<std::expected<void, ClusterError>> set_self_sub_cluster(std::optional<std::string> sub_cluster);
  Task<std::expected<void, ClusterError>> set_peer_accessible_ip_with_start_time(std::string peer_id,
                                                                                 int64_t peer_start_time,
                                                                                 std::string ip);
  Task<std::expected<void, ClusterError>> publish_self_transfer_ready(uint64_t backend_epoch);
  Task<std::expected<void, ClusterError>> set_self_transfer_backend_epoch(uint64_t backend_epoch);
  Task<std::expected<void, ClusterError>> clear_self_transfer_backend_epoch();

  // ---- lease keepalive
  std::shared_ptr<LeaseKeepalivePeerHelper> lease_keepalive_peer_helper() const;
  // Stores the helper once; a later one is dropped.
  void set_lease_keepalive_peer_helper(std::shared_ptr<LeaseKeepalivePeerHelper> helper);
  // Renews another member's lease from here, only when `lease_id` is the lease of the member key
  // of `member_id`.
  Task<std::expected<void, std::string>> assist_keepalive_once(std::string member_id, int64_t lease_id,
                                                                std::chrono::nanoseconds timeout);
  // The keepalive's fresh connection replaces the manager's client.
  void replace_etcd_client(etcd::Client client);

  // ---- rooms
  ShareGroupBinding& share_group() { return share_group_; }
  SelfRdmaSync& rdma() { return rdma_; }
  const SelfRdmaSync& rdma() const { return rdma_; }
  const TransferLinkReports& transfer_links() const { return transfer_links_; }
  TransferLinkReports& transfer_links() { return transfer_links_; }

 private:
  friend class SelfMemberPublisher;
  friend class ShareGroupBinding;
  friend class SelfRdmaSync;
  friend class TransferLinkReports;

  struct Inner {
    std::optional<SpawnedTask> keepalive_task;
    std::optional<SpawnedTask> watch_task;
    int64_t lease_id = 0;
    bool watching = false;
  };
  struct Snapshot {
    std::unordered_map<std::string, ClusterMember> members;
  };

  ClusterManager(ClusterManagerNewArg& arg, ClusterManagerDeps deps, etcd::Client client, ClusterMember self,
                 varnok_davad_contract::member_metadata::MemberRdmaResolvedConfig rdma);

  std::string member_key() const;
  SpawnedTask spawn_task(std::string name, Task<void> body) const;
  std::expected<void, ClusterError> start_lease_keepalive();
  Task<void> release_failed_join(bool member_key_written);
  Task<std::expected<std::optional<NetworkConfig>, ClusterError>> wait_master_member_network_config();

  // Registration of the member key.
  Task<std::expected<void, ClusterError>> register_member_info();
  Task<std::expected<bool, ClusterError>> try_register_member_key(std::string key, std::string json, int64_t lease);
  Task<std::expected<bool, ClusterError>> existing_member_record_matches_current_process(std::string key);
  Task<std::expected<bool, ClusterError>> revoke_same_identity_stale_member_registration(std::string key);
  Task<std::expected<void, ClusterError>> finalize_member_registration_success(std::string key, std::string message);
  Task<std::expected<void, ClusterError>> delete_member_key_on_leave();

  // Watching.
  Task<std::expected<Snapshot, ClusterError>> load_snapshot(bool skip_self);
  Task<std::expected<void, ClusterError>> sync_cluster_members();
  // Detached: the frame holds the manager it runs for.
  Task<void> watch_loop(std::shared_ptr<ClusterManager> keep);
  static void apply_transfer_ready_snapshot_to_members(std::unordered_map<std::string, ClusterMember>& members,
                                                       const std::map<std::string, TransferReadyInfo>& snapshot);

  // Member etcd entries under a member's lease.
  Task<std::expected<int64_t, ClusterError>> resolve_member_lease_id(std::string member_id);
  Task<std::expected<void, ClusterError>> new_or_set_member_metadata(std::string member_id, std::string key,
                                                                     std::string value);

  // Construction-time values.
  const ClusterManagerDeps deps_;
  const std::string node_id_;
  const std::string cluster_name_;
  const std::string member_base_prefix_;
  const std::string member_ext_prefix_;
  const std::vector<std::string> etcd_endpoints_;

  mutable std::shared_mutex etcd_client_mu_;
  etcd::Client etcd_client_;

  mutable std::shared_mutex members_mu_;
  std::unordered_map<std::string, ClusterMember> members_;
  mutable std::shared_mutex prev_members_mu_;
  std::unordered_map<std::string, ClusterMember> prev_members_;

  varnok_framework::OnceCell<ClusterManagerView> view_;
  varnok_framework::OnceCell<std::shared_ptr<LeaseKeepalivePeerHelper>> peer_helper_;

  mutable std::shared_mutex self_info_mu_;
  ClusterMember self_info_;

  mutable std::shared_mutex inner_mu_;
  Inner inner_;
  varnok_framework::BroadcastSender<ClusterEvent> event_tx_;

  // The rooms; each keeps a reference back to the manager.
  SelfMemberPublisher publisher_{*this};
  ShareGroupBinding share_group_{*this};
  SelfRdmaSync rdma_;
  TransferLinkReports transfer_links_;
};

}  // namespace communication_core::membership
