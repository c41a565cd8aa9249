// The one handle through which a service embedded in a KV client process reaches the running
// framework: the blocking KV face, the user RPC face, and a read-only view of cluster membership.
// Copies share the runtime and the framework; dropping one stops nothing.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "varnok_davad/cluster_manager.h"
#include "varnok_kv/framework/framework.h"
#include "varnok_kv/user_api/kv.h"
#include "varnok_kv/user_api/rpc.h"

namespace varnok_kv::user_api::varnok_backend {

using varnok_davad_contract::ClusterEvent;
using varnok_davad_contract::ClusterMember;

class VarnokUserApi {
 public:
  // Over a running client framework and the runtime it runs on. Never fails; the result admits a
  // KvError for the framework's sake.
  static std::expected<VarnokUserApi, KvError> create(const framework::Framework& framework,
                                                      std::shared_ptr<varnok_framework::Runtime> runtime);
  // The same from a framework's parts: its KV operations and its views.
  VarnokUserApi(std::shared_ptr<varnok_framework::Runtime> runtime,
                std::shared_ptr<const framework::KvClientTrait> kv_ops, varnok_davad::p2p::P2pModuleView p2p_view,
                varnok_davad::cluster::ClusterManagerView cluster_view)
      : kv_(runtime, std::move(kv_ops)), rpc_(runtime, std::move(p2p_view)), cluster_view_(std::move(cluster_view)) {}

  kv::UserKvApi& kv() { return kv_; }
  rpc::VarnokUserRpcImpl& rpc() { return rpc_; }

  // The members, this node included, sorted by id (byte order). Reads the cluster manager's cache:
  // never blocks, never touches the network. The membership watch must have started (the framework's
  // start-up starts it before any service exists); earlier is a broken invariant and panics.
  std::vector<ClusterMember> membership_snapshot() const;
  // A new subscription to the cluster events published from now on.
  varnok_framework::BroadcastReceiver<ClusterEvent> membership_listen() const;

 private:
  std::shared_ptr<varnok_davad::cluster::ClusterManager> watching_cluster_manager(const char* operation) const;

  kv::UserKvApi kv_;
  rpc::VarnokUserRpcImpl rpc_;
  varnok_davad::cluster::ClusterManagerView cluster_view_;
};

}  // namespace varnok_kv::user_api::varnok_backend
