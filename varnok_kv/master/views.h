// The views of the KV master's modules: what the master's framework container offers the router and
// the lease manager (their siblings and the framework services), as weak handles that panic once
// the framework is gone. A container of a master process implements both view interfaces and the
// segment manager's (seg_manager.h).
#pragma once

#include <memory>

#include "varnok_davad/cluster_manager.h"
#include "varnok_davad/p2p_module.h"
#include "varnok_framework/logical_module.h"
#include "varnok_kv/master/seg_manager.h"

namespace varnok_kv::master_kv_router {
class MasterKvRouter;
}  // namespace varnok_kv::master_kv_router
namespace varnok_kv::master_lease_manager {
class MasterLeaseManager;
}  // namespace varnok_kv::master_lease_manager

namespace varnok_kv::master_kv_router {

class MasterKvRouterAccessTrait {
 public:
  virtual ~MasterKvRouterAccessTrait() = default;
  virtual std::shared_ptr<MasterKvRouter> master_kv_router() const = 0;
};

}  // namespace varnok_kv::master_kv_router

namespace varnok_kv::master_lease_manager {

class MasterLeaseManagerAccessTrait {
 public:
  virtual ~MasterLeaseManagerAccessTrait() = default;
  virtual std::shared_ptr<MasterLeaseManager> master_lease_manager() const = 0;
};

}  // namespace varnok_kv::master_lease_manager

namespace varnok_kv::master_kv_router {

class MasterKvRouterViewTrait : public MasterKvRouterAccessTrait,
                                public varnok_davad::p2p::P2pModuleAccessTrait,
                                public master_seg_manager::MasterSegManagerAccessTrait,
                                public varnok_davad::cluster::ClusterManagerAccessTrait,
                                public master_lease_manager::MasterLeaseManagerAccessTrait,
                                public varnok_framework::FrameworkServices {};

class MasterKvRouterView : public varnok_framework::ModuleView<MasterKvRouterViewTrait> {
 public:
  MasterKvRouterView() = default;
  static MasterKvRouterView create(const std::shared_ptr<MasterKvRouterViewTrait>& framework) {
    return MasterKvRouterView(framework);
  }
  std::shared_ptr<varnok_davad::p2p::P2pModule> p2p_module() const {
    return upgrade_for_dependency("P2pModule")->p2p_module();
  }
  std::shared_ptr<varnok_davad::cluster::ClusterManager> cluster_manager() const {
    return upgrade_for_dependency("ClusterManager")->cluster_manager();
  }
  std::shared_ptr<MasterKvRouter> master_kv_router() const {
    return upgrade_for_dependency("MasterKvRouter")->master_kv_router();
  }
  std::shared_ptr<master_seg_manager::MasterSegManager> master_seg_manager() const {
    return upgrade_for_dependency("MasterSegManager")->master_seg_manager();
  }
  std::shared_ptr<master_lease_manager::MasterLeaseManager> master_lease_manager() const {
    return upgrade_for_dependency("MasterLeaseManager")->master_lease_manager();
  }
  // The delete pipeline's shutdown context.
  varnok_framework::ShutdownPoller delete_shutdown_poller() const { return register_shutdown_poller(); }
  varnok_framework::ShutdownWaiter delete_shutdown_waiter() const { return register_shutdown_waiter(); }

 private:
  explicit MasterKvRouterView(const std::shared_ptr<MasterKvRouterViewTrait>& framework)
      : ModuleView(framework, "MasterKvRouter") {}
};

}  // namespace varnok_kv::master_kv_router

namespace varnok_kv::master_lease_manager {

class MasterLeaseManagerViewTrait : public varnok_davad::p2p::P2pModuleAccessTrait,
                                    public master_kv_router::MasterKvRouterAccessTrait,
                                    public MasterLeaseManagerAccessTrait,
                                    public varnok_framework::FrameworkServices {};

class MasterLeaseManagerView : public varnok_framework::ModuleView<MasterLeaseManagerViewTrait> {
 public:
  MasterLeaseManagerView() = default;
  static MasterLeaseManagerView create(const std::shared_ptr<MasterLeaseManagerViewTrait>& framework) {
    return MasterLeaseManagerView(framework);
  }
  std::shared_ptr<varnok_davad::p2p::P2pModule> p2p_module() const {
    return upgrade_for_dependency("P2pModule")->p2p_module();
  }
  std::shared_ptr<master_kv_router::MasterKvRouter> master_kv_router() const {
    return upgrade_for_dependency("MasterKvRouter")->master_kv_router();
  }
  std::shared_ptr<MasterLeaseManager> master_lease_manager() const {
    return upgrade_for_dependency("MasterLeaseManager")->master_lease_manager();
  }

 private:
  explicit MasterLeaseManagerView(const std::shared_ptr<MasterLeaseManagerViewTrait>& framework)
      : ModuleView(framework, "MasterLeaseManager") {}
};

}  // namespace varnok_kv::master_lease_manager
