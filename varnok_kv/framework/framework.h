// Framework: the container of one KV process, whatever its role (owner client, external client,
// side-transfer worker or master). A cheap copyable handle on one shared record: the container
// machinery of FrameworkCore plus one write-once slot per logical module, in this order, which is
// also the order in which the shutdown walks them:
//
//   ClusterManager, P2pModule, MasterSegManager, MasterKvRouter, ClientKvApi, ClientSegPool,
//   ClientTransferEngine, MasterLeaseManager
//
// (the metric reporter and the external client API take their places in this list as they are
// built). Modules never hold each other: each gets a view, a weak handle on the record
// offering the siblings it needs and the framework services. The initialisation graph fills the
// slots (init_set_*), fetches modules (init_get_*), marks the views ready and attaches them.
//
// Wiring mistakes are fatal (varnok::Panic) with fixed messages naming the module type:
//   "module <T> already initialized"                          a slot set twice
//   "module <T> not initialized when required by init dag"    init_get_* on an empty slot
//   "module <T> not initialized after all modules init() done" view access before the views are ready
//   "module <T> not initialized when view access"             view access to an empty slot
//
// It also offers the KV operations (KvClientTrait) and the hooks the graphs' resource nodes run
// (InitResourceHooks).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "varnok_davad/cluster_manager.h"
#include "varnok_davad/p2p_module.h"
#include "varnok_kv/client_kv_api/views.h"
#include "varnok_kv/client_seg_pool/views.h"
#include "varnok_kv/framework/framework_core.h"
#include "varnok_kv/framework/kv_client.h"
#include "varnok_kv/init_dag/model.h"
#include "varnok_kv/master/views.h"

namespace varnok_kv::framework {

using ClusterManager = varnok_davad::cluster::ClusterManager;
using ClusterManagerView = varnok_davad::cluster::ClusterManagerView;
using P2pModule = varnok_davad::p2p::P2pModule;
using P2pModuleView = varnok_davad::p2p::P2pModuleView;
using MasterSegManager = master_seg_manager::MasterSegManager;
using MasterSegManagerView = master_seg_manager::MasterSegManagerView;
using MasterKvRouter = master_kv_router::MasterKvRouter;
using MasterKvRouterView = master_kv_router::MasterKvRouterView;
using MasterLeaseManager = master_lease_manager::MasterLeaseManager;
using MasterLeaseManagerView = master_lease_manager::MasterLeaseManagerView;
using ClientKvApi = client_kv_api::ClientKvApi;
using ClientKvApiView = client_kv_api::ClientKvApiView;
using ClientSegPool = client_seg_pool::ClientSegPool;
using ClientSegPoolView = client_seg_pool::ClientSegPoolView;
using ClientTransferEngine = client_transfer_engine::ClientTransferEngine;
using ClientTransferEngineView = client_transfer_engine::ClientTransferEngineView;
using framework_init_generated::InitResult;

// What the graphs' resource nodes check or wait for. Errors carry a message.
class InitResourceHooks {
 public:
  virtual ~InitResourceHooks() = default;
  // The cluster manager watches the membership: "ClusterManager watching is not started after
  // publisher step" otherwise (the wait: "ClusterManager watching is not started").
  virtual Task<InitResult> publish_cluster_member_watch_ready() const = 0;
  virtual Task<InitResult> wait_cluster_member_watch_ready() const = 0;
  // The master graph's: this process is the master; any other role is a fatal wiring mistake.
  virtual Task<InitResult> publish_prom_remote_write_wait_ready() const = 0;
};

class FrameworkInner;

class Framework final : public KvClientTrait, public InitResourceHooks {
 public:
  // Framework::new: on the runtime the caller runs on (fatal outside any); `name` labels the
  // shutdown's log lines.
  static Framework create(std::string name);

  FrameworkCore& core() const;
  const std::string& name() const;

  void init_set_cluster_manager(std::shared_ptr<ClusterManager> module) const;
  void init_set_p2p_module(std::shared_ptr<P2pModule> module) const;
  void init_set_master_seg_manager(std::shared_ptr<MasterSegManager> module) const;
  void init_set_master_kv_router(std::shared_ptr<MasterKvRouter> module) const;
  void init_set_master_lease_manager(std::shared_ptr<MasterLeaseManager> module) const;
  void init_set_client_kv_api(std::shared_ptr<ClientKvApi> module) const;
  void init_set_client_seg_pool(std::shared_ptr<ClientSegPool> module) const;
  void init_set_client_transfer_engine(std::shared_ptr<ClientTransferEngine> module) const;
  std::shared_ptr<ClusterManager> init_get_cluster_manager() const;
  std::shared_ptr<P2pModule> init_get_p2p_module() const;
  std::shared_ptr<MasterSegManager> init_get_master_seg_manager() const;
  std::shared_ptr<MasterKvRouter> init_get_master_kv_router() const;
  std::shared_ptr<MasterLeaseManager> init_get_master_lease_manager() const;
  std::shared_ptr<ClientKvApi> init_get_client_kv_api() const;
  std::shared_ptr<ClientSegPool> init_get_client_seg_pool() const;
  std::shared_ptr<ClientTransferEngine> init_get_client_transfer_engine() const;

  void init_set_resource_registry(std::unique_ptr<varnok_framework::ResourceRegistry> registry) const;
  const varnok_framework::ResourceRegistry& resource_registry() const;
  void init_mark_views_ready() const;

  // Views need neither the module nor its siblings to exist yet: every access checks.
  ClusterManagerView cluster_manager_view() const;
  P2pModuleView p2p_view() const;
  MasterSegManagerView master_seg_manager_view() const;
  MasterKvRouterView master_kv_router_view() const;
  MasterLeaseManagerView master_lease_manager_view() const;
  ClientKvApiView client_kv_api_view() const;
  ClientSegPoolView client_seg_pool_view() const;
  ClientTransferEngineView client_transfer_engine_view() const;

  varnok_framework::JoinHandle<void> spawn_boxed(Task<void> body) const;
  void push_join_handle(std::string name, varnok_framework::JoinHandle<void> handle) const;
  std::size_t runtime_num_workers() const;
  void async_panic(std::string message) const;
  varnok_framework::ShutdownPoller register_shutdown_poller() const;
  varnok_framework::ShutdownWaiter register_shutdown_waiter() const;
  bool request_pre_shutdown() const;
  void request_shutdown() const;
  // The resumable shutdown of FrameworkCore over the module slots.
  Task<ShutdownResult> shutdown() const;

  // KvClientTrait.
  Task<std::expected<std::optional<KvGetResultWithSource>, KvError>> kv_get_with_source(
      const std::string& key) const override;
  Task<std::expected<void, KvError>> kv_put(const std::string& key, std::span<const std::byte> value,
                                            PutOptionalArgs args) const override;
  Task<std::expected<void, KvError>> kv_put_ptrs(const std::string& key, std::span<const FlatDictFieldPtr> fields,
                                                 PutOptionalArgs args) const override;
  Task<std::expected<bool, KvError>> kv_is_exist(const std::string& key) const override;
  Task<std::expected<void, KvError>> kv_delete(const std::string& key) const override;
  Task<std::expected<std::uint64_t, KvError>> kv_count_prefix(std::string prefix) const override;
  Task<std::expected<std::uint64_t, KvError>> kv_allocate_lease(std::uint64_t ttl_seconds) const override;
  Task<std::expected<void, KvError>> kv_keepalive_lease(std::uint64_t lease_id) const override;
  bool is_external_mode() const override;

  // Per segment ("<node>:<device>"), its available and total bytes.
  using SegmentCapacity = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;
  // The master's master-only metric map `name` ("segment_bytes" is the one there is); the master
  // must be known within 4 s.
  Task<std::expected<SegmentCapacity, KvError>> get_master_only_metric_map(std::string name) const;

  // InitResourceHooks.
  Task<InitResult> publish_cluster_member_watch_ready() const override;
  Task<InitResult> wait_cluster_member_watch_ready() const override;
  Task<InitResult> publish_prom_remote_write_wait_ready() const override;

 private:
  explicit Framework(std::shared_ptr<FrameworkInner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<FrameworkInner> inner_;
};

}  // namespace varnok_kv::framework
