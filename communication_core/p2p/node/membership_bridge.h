// The membership core as the node core and the TCP node see it: the core's cluster-manager seam
// over the etcd-backed ClusterManager (its member events reach the tier manager through the core's
// membership listener), and the member-record writes of the TCP connect and accept paths.
#pragma once

#include "communication_core/membership/cluster_manager.h"
#include "communication_core/p2p/core/seams.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_module_env.h"
#include "varnok_framework/sync.h"

#include <memory>

namespace communication_core::node {

class MembershipClusterView final : public ClusterManager {
 public:
  explicit MembershipClusterView(std::shared_ptr<membership::ClusterManager> cm) : cm_(std::move(cm)) {}

  ClusterMember get_self_info() const override { return cm_->get_self_info(); }
  std::vector<ClusterMember> get_members() const override { return cm_->get_members(); }
  std::optional<ClusterMember> get_member_info_cached(std::string_view id) const override {
    return cm_->get_member_info_cached(std::string(id));
  }
  varnok_framework::BroadcastReceiver<ClusterEvent> listen() override { return cm_->listen(); }
  MemberRdmaResolvedConfig current_self_rdma_resolved_config() const override {
    return cm_->rdma().current_config();
  }
  varnok_framework::WatchReceiver<MemberRdmaResolvedConfig> watch_self_rdma_resolved_config() override {
    return cm_->rdma().watch_config();
  }
  std::shared_ptr<ObserveHandle> observe_handle() const override;
  std::shared_ptr<LocalIpcByteCounters> local_ipc_byte_counters() const override;

  // Each is installed at most once; false when one already was.
  bool install_observe_handle(std::shared_ptr<ObserveHandle> handle) { return observe_.set(std::move(handle)); }
  bool install_local_ipc_byte_counters(std::shared_ptr<LocalIpcByteCounters> counters) {
    return local_ipc_.set(std::move(counters));
  }

  const std::shared_ptr<membership::ClusterManager>& membership() const { return cm_; }

 private:
  std::shared_ptr<membership::ClusterManager> cm_;
  varnok_framework::OnceCell<std::shared_ptr<ObserveHandle>> observe_;
  varnok_framework::OnceCell<std::shared_ptr<LocalIpcByteCounters>> local_ipc_;
};

class MembershipTcpMemberRecords final : public p2p::tcp::TcpMemberRecords {
 public:
  explicit MembershipTcpMemberRecords(std::shared_ptr<membership::ClusterManager> cm) : cm_(std::move(cm)) {}
  Task<std::expected<void, std::string>> set_peer_accessible_ip(std::string peer_id, std::string addr,
                                                                int64_t start_time) override;
  Task<std::expected<void, std::string>> publish_listening_port(uint16_t port) override;

 private:
  std::shared_ptr<membership::ClusterManager> cm_;
};

}  // namespace communication_core::node
