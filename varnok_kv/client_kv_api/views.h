// The view of the owner's client KV API: what the KV framework container offers the module (its
// siblings and the framework services), as a weak handle that panics once the framework is gone.
#pragma once

#include <memory>

#include "varnok_davad/cluster_manager.h"
#include "varnok_davad/p2p_module.h"
#include "varnok_framework/logical_module.h"
#include "varnok_kv/client_seg_pool/views.h"

namespace varnok_kv::client_kv_api {

class ClientKvApi;

class ClientKvApiAccessTrait {
 public:
  virtual ~ClientKvApiAccessTrait() = default;
  virtual std::shared_ptr<ClientKvApi> client_kv_api() const = 0;
};

class ClientKvApiViewTrait : public ClientKvApiAccessTrait,
                             public varnok_davad::cluster::ClusterManagerAccessTrait,
                             public varnok_davad::p2p::P2pModuleAccessTrait,
                             public client_seg_pool::ClientSegPoolAccessTrait,
                             public client_transfer_engine::ClientTransferEngineAccessTrait,
                             public varnok_framework::FrameworkServices {};

class ClientKvApiView : public varnok_framework::ModuleView<ClientKvApiViewTrait> {
 public:
  ClientKvApiView() = default;
  static ClientKvApiView create(const std::shared_ptr<ClientKvApiViewTrait>& framework) {
    return ClientKvApiView(framework);
  }
  std::shared_ptr<varnok_davad::p2p::P2pModule> p2p_module() const {
    return upgrade_for_dependency("P2pModule")->p2p_module();
  }
  std::shared_ptr<ClientKvApi> client_kv_api() const { return upgrade_for_dependency("ClientKvApi")->client_kv_api(); }
  std::shared_ptr<client_seg_pool::ClientSegPool> client_seg_pool() const {
    return upgrade_for_dependency("ClientSegPool")->client_seg_pool();
  }
  std::shared_ptr<varnok_davad::cluster::ClusterManager> cluster_manager() const {
    return upgrade_for_dependency("ClusterManager")->cluster_manager();
  }
  std::shared_ptr<client_transfer_engine::ClientTransferEngine> client_transfer_engine() const {
    return upgrade_for_dependency("ClientTransferEngine")->client_transfer_engine();
  }

 private:
  explicit ClientKvApiView(const std::shared_ptr<ClientKvApiViewTrait>& framework)
      : ModuleView(framework, "ClientKvApi") {}
};

}  // namespace varnok_kv::client_kv_api
