// The views of the owner's segment modules, the segment pool and the client transfer engine: what
// the KV framework container offers each (its siblings and the framework services), as weak
// handles that panic once the framework is gone. The two modules reach each other through them:
// the pool registers its segment with the engine, the engine's adapter takes guards from the pool.
#pragma once

#include <cstddef>
#include <memory>

#include "varnok_davad/cluster_manager.h"
#include "varnok_davad/p2p_module.h"
#include "varnok_framework/logical_module.h"

namespace varnok_kv::client_seg_pool {
class ClientSegPool;
}  // namespace varnok_kv::client_seg_pool
namespace varnok_kv::client_transfer_engine {
class ClientTransferEngine;
}  // namespace varnok_kv::client_transfer_engine

namespace varnok_kv::client_seg_pool {

class ClientSegPoolAccessTrait {
 public:
  virtual ~ClientSegPoolAccessTrait() = default;
  virtual std::shared_ptr<ClientSegPool> client_seg_pool() const = 0;
};

// What the segment pool's shutdown asks of the client KV API: how many user memory holders can
// still point into the segment (0 when none was ever made or every one is gone).
class ClientKvApiMemHolderTrait {
 public:
  virtual ~ClientKvApiMemHolderTrait() = default;
  virtual std::size_t live_user_memholders() const = 0;
};

}  // namespace varnok_kv::client_seg_pool

namespace varnok_kv::client_transfer_engine {

class ClientTransferEngineAccessTrait {
 public:
  virtual ~ClientTransferEngineAccessTrait() = default;
  virtual std::shared_ptr<ClientTransferEngine> client_transfer_engine() const = 0;
};

}  // namespace varnok_kv::client_transfer_engine

namespace varnok_kv::client_seg_pool {

class ClientSegPoolViewTrait : public ClientSegPoolAccessTrait,
                               public varnok_davad::cluster::ClusterManagerAccessTrait,
                               public varnok_davad::p2p::P2pModuleAccessTrait,
                               public client_transfer_engine::ClientTransferEngineAccessTrait,
                               public ClientKvApiMemHolderTrait,
                               public varnok_framework::FrameworkServices {};

class ClientSegPoolView : public varnok_framework::ModuleView<ClientSegPoolViewTrait> {
 public:
  ClientSegPoolView() = default;
  static ClientSegPoolView create(const std::shared_ptr<ClientSegPoolViewTrait>& framework) {
    return ClientSegPoolView(framework);
  }
  std::shared_ptr<varnok_davad::p2p::P2pModule> p2p_module() const {
    return upgrade_for_dependency("P2pModule")->p2p_module();
  }
  std::shared_ptr<ClientSegPool> client_seg_pool() const {
    return upgrade_for_dependency("ClientSegPool")->client_seg_pool();
  }
  std::shared_ptr<varnok_davad::cluster::ClusterManager> cluster_manager() const {
    return upgrade_for_dependency("ClusterManager")->cluster_manager();
  }
  std::shared_ptr<client_transfer_engine::ClientTransferEngine> client_transfer_engine() const {
    return upgrade_for_dependency("ClientTransferEngine")->client_transfer_engine();
  }
  std::size_t live_user_memholders() const { return upgrade_for_dependency("ClientKvApi")->live_user_memholders(); }

 private:
  explicit ClientSegPoolView(const std::shared_ptr<ClientSegPoolViewTrait>& framework)
      : ModuleView(framework, "ClientSegPool") {}
};

}  // namespace varnok_kv::client_seg_pool

namespace varnok_kv::client_transfer_engine {

class ClientTransferEngineViewTrait : public ClientTransferEngineAccessTrait,
                                      public client_seg_pool::ClientSegPoolAccessTrait,
                                      public varnok_davad::cluster::ClusterManagerAccessTrait,
                                      public varnok_davad::p2p::P2pModuleAccessTrait,
                                      public varnok_framework::FrameworkServices {};

class ClientTransferEngineView : public varnok_framework::ModuleView<ClientTransferEngineViewTrait> {
 public:
  ClientTransferEngineView() = default;
  static ClientTransferEngineView create(const std::shared_ptr<ClientTransferEngineViewTrait>& framework) {
    return ClientTransferEngineView(framework);
  }
  std::shared_ptr<varnok_davad::p2p::P2pModule> p2p_module() const {
    return upgrade_for_dependency("P2pModule")->p2p_module();
  }
  std::shared_ptr<client_seg_pool::ClientSegPool> client_seg_pool() const {
    return upgrade_for_dependency("ClientSegPool")->client_seg_pool();
  }
  std::shared_ptr<varnok_davad::cluster::ClusterManager> cluster_manager() const {
    return upgrade_for_dependency("ClusterManager")->cluster_manager();
  }

 private:
  explicit ClientTransferEngineView(const std::shared_ptr<ClientTransferEngineViewTrait>& framework)
      : ModuleView(framework, "ClientTransferEngine") {}
};

}  // namespace varnok_kv::client_transfer_engine
