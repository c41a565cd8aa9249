#include "varnok_kv/framework/framework.h"

#include <string_view>

#include <fmt/format.h>

#include "varnok_framework/panic.h"
#include "varnok_framework/sync.h"
#include "varnok_kv/client_kv_api/client_kv_api.h"
#include "varnok_kv/client_seg_pool/seg_pool.h"
#include "varnok_kv/client_transfer_engine/client_transfer_engine.h"
#include "varnok_kv/master/lease_manager.h"
#include "varnok_kv/master/router.h"
#include "varnok_kv/master/seg_manager.h"

namespace varnok_kv::framework {

namespace {

// One write-once module slot, named by its module type in the wiring messages.
template <class M>
class ModuleSlot {
 public:
  explicit ModuleSlot(std::string_view type) : type_(type) {}

  void init_set(std::shared_ptr<M> module) {
    if (!cell_.set(std::move(module))) varnok_framework::panic(fmt::format("module {} already initialized", type_));
  }
  std::shared_ptr<M> init_get() const {
    if (auto module = get()) return module;
    varnok_framework::panic(fmt::format("module {} not initialized when required by init dag", type_));
  }
  std::shared_ptr<M> view_get(bool views_ready) const {
    if (!views_ready) varnok_framework::panic(fmt::format("module {} not initialized after all modules init() done", type_));
    if (auto module = get()) return module;
    varnok_framework::panic(fmt::format("module {} not initialized when view access", type_));
  }
  std::shared_ptr<M> get() const {
    const auto* module = cell_.get();
    return module ? *module : nullptr;
  }

 private:
  std::string_view type_;
  varnok_framework::OnceCell<std::shared_ptr<M>> cell_;
};

}  // namespace

class FrameworkInner final : public FrameworkCore,
                             public varnok_davad::cluster::ClusterManagerViewTrait,
                             public varnok_davad::p2p::P2pModuleViewTrait,
                             public master_seg_manager::MasterSegManagerViewTrait,
                             public master_kv_router::MasterKvRouterViewTrait,
                             public master_lease_manager::MasterLeaseManagerViewTrait,
                             public client_kv_api::ClientKvApiViewTrait,
                             public client_seg_pool::ClientSegPoolViewTrait,
                             public client_transfer_engine::ClientTransferEngineViewTrait {
 public:
  explicit FrameworkInner(std::string name) : FrameworkCore(std::move(name)) {}

  std::shared_ptr<ClusterManager> cluster_manager() const override { return cluster_manager_.view_get(views_ready()); }
  std::shared_ptr<P2pModule> p2p_module() const override { return p2p_module_.view_get(views_ready()); }
  std::shared_ptr<MasterSegManager> master_seg_manager() const override {
    return master_seg_manager_.view_get(views_ready());
  }
  std::shared_ptr<MasterKvRouter> master_kv_router() const override { return master_kv_router_.view_get(views_ready()); }
  std::shared_ptr<MasterLeaseManager> master_lease_manager() const override {
    return master_lease_manager_.view_get(views_ready());
  }
  std::shared_ptr<ClientKvApi> client_kv_api() const override { return client_kv_api_.view_get(views_ready()); }
  std::shared_ptr<ClientSegPool> client_seg_pool() const override { return client_seg_pool_.view_get(views_ready()); }
  std::shared_ptr<ClientTransferEngine> client_transfer_engine() const override {
    return client_transfer_engine_.view_get(views_ready());
  }
  // Without a client KV API no user memory holder can exist.
  std::size_t live_user_memholders() const override {
    const auto api = client_kv_api_.get();
    return api ? api->inner().live_user_memholders() : 0;
  }

  ModuleSlot<ClusterManager> cluster_manager_{"ClusterManager"};
  ModuleSlot<P2pModule> p2p_module_{"P2pModule"};
  ModuleSlot<MasterSegManager> master_seg_manager_{"MasterSegManager"};
  ModuleSlot<MasterKvRouter> master_kv_router_{"MasterKvRouter"};
  ModuleSlot<MasterLeaseManager> master_lease_manager_{"MasterLeaseManager"};
  ModuleSlot<ClientKvApi> client_kv_api_{"ClientKvApi"};
  ModuleSlot<ClientSegPool> client_seg_pool_{"ClientSegPool"};
  ModuleSlot<ClientTransferEngine> client_transfer_engine_{"ClientTransferEngine"};

 protected:
  std::vector<ModuleShutdownHook> module_shutdown_hooks() const override {
    return {module_shutdown_hook(cluster_manager_.get()), module_shutdown_hook(p2p_module_.get()),
            module_shutdown_hook(master_seg_manager_.get()), module_shutdown_hook(master_kv_router_.get()),
            module_shutdown_hook(client_kv_api_.get()), module_shutdown_hook(client_seg_pool_.get()),
            module_shutdown_hook(client_transfer_engine_.get()), module_shutdown_hook(master_lease_manager_.get())};
  }
};

Framework Framework::create(std::string name) { return Framework(std::make_shared<FrameworkInner>(std::move(name))); }

FrameworkCore& Framework::core() const { return *inner_; }
const std::string& Framework::name() const { return inner_->name(); }

void Framework::init_set_cluster_manager(std::shared_ptr<ClusterManager> module) const {
  inner_->cluster_manager_.init_set(std::move(module));
}
void Framework::init_set_p2p_module(std::shared_ptr<P2pModule> module) const {
  inner_->p2p_module_.init_set(std::move(module));
}
void Framework::init_set_master_seg_manager(std::shared_ptr<MasterSegManager> module) const {
  inner_->master_seg_manager_.init_set(std::move(module));
}
void Framework::init_set_master_kv_router(std::shared_ptr<MasterKvRouter> module) const {
  inner_->master_kv_router_.init_set(std::move(module));
}
void Framework::init_set_master_lease_manager(std::shared_ptr<MasterLeaseManager> module) const {
  inner_->master_lease_manager_.init_set(std::move(module));
}
void Framework::init_set_client_kv_api(std::shared_ptr<ClientKvApi> module) const {
  inner_->client_kv_api_.init_set(std::move(module));
}
void Framework::init_set_client_seg_pool(std::shared_ptr<ClientSegPool> module) const {
  inner_->client_seg_pool_.init_set(std::move(module));
}
void Framework::init_set_client_transfer_engine(std::shared_ptr<ClientTransferEngine> module) const {
  inner_->client_transfer_engine_.init_set(std::move(module));
}
std::shared_ptr<ClusterManager> Framework::init_get_cluster_manager() const { return inner_->cluster_manager_.init_get(); }
std::shared_ptr<P2pModule> Framework::init_get_p2p_module() const { return inner_->p2p_module_.init_get(); }
std::shared_ptr<MasterSegManager> Framework::init_get_master_seg_manager() const {
  return inner_->master_seg_manager_.init_get();
}
std::shared_ptr<MasterKvRouter> Framework::init_get_master_kv_router() const {
  return inner_->master_kv_router_.init_get();
}
std::shared_ptr<MasterLeaseManager> Framework::init_get_master_lease_manager() const {
  return inner_->master_lease_manager_.init_get();
}
std::shared_ptr<ClientKvApi> Framework::init_get_client_kv_api() const { return inner_->client_kv_api_.init_get(); }
std::shared_ptr<ClientSegPool> Framework::init_get_client_seg_pool() const { return inner_->client_seg_pool_.init_get(); }
std::shared_ptr<ClientTransferEngine> Framework::init_get_client_transfer_engine() const {
  return inner_->client_transfer_engine_.init_get();
}

void Framework::init_set_resource_registry(std::unique_ptr<varnok_framework::ResourceRegistry> registry) const {
  inner_->init_set_resource_registry(std::move(registry));
}
const varnok_framework::ResourceRegistry& Framework::resource_registry() const { return inner_->resource_registry(); }
void Framework::init_mark_views_ready() const { inner_->init_mark_views_ready(); }

ClusterManagerView Framework::cluster_manager_view() const { return ClusterManagerView::create(inner_); }
P2pModuleView Framework::p2p_view() const { return P2pModuleView::create(inner_); }
MasterSegManagerView Framework::master_seg_manager_view() const { return MasterSegManagerView::create(inner_); }
MasterKvRouterView Framework::master_kv_router_view() const { return MasterKvRouterView::create(inner_); }
MasterLeaseManagerView Framework::master_lease_manager_view() const { return MasterLeaseManagerView::create(inner_); }
ClientKvApiView Framework::client_kv_api_view() const { return ClientKvApiView::create(inner_); }
ClientSegPoolView Framework::client_seg_pool_view() const { return ClientSegPoolView::create(inner_); }
ClientTransferEngineView Framework::client_transfer_engine_view() const {
  return ClientTransferEngineView::create(inner_);
}

varnok_framework::JoinHandle<void> Framework::spawn_boxed(Task<void> body) const {
  return inner_->spawn_boxed(std::move(body));
}
void Framework::push_join_handle(std::string name, varnok_framework::JoinHandle<void> handle) const {
  inner_->push_join_handle(std::move(name), std::move(handle));
}
std::size_t Framework::runtime_num_workers() const { return inner_->runtime_num_workers(); }
void Framework::async_panic(std::string message) const { inner_->async_panic(std::move(message)); }
varnok_framework::ShutdownPoller Framework::register_shutdown_poller() const {
  return inner_->register_shutdown_poller();
}
varnok_framework::ShutdownWaiter Framework::register_shutdown_waiter() const {
  return inner_->register_shutdown_waiter();
}
bool Framework::request_pre_shutdown() const { return inner_->request_pre_shutdown(); }
void Framework::request_shutdown() const { inner_->request_shutdown(); }
namespace {
// Keeps the record alive for the whole shutdown, whatever happens to the caller's handle.
Task<ShutdownResult> shutdown_of(std::shared_ptr<FrameworkInner> inner) {
  auto result = co_await inner->shutdown();
  co_return result;
}
}  // namespace

Task<ShutdownResult> Framework::shutdown() const { return shutdown_of(inner_); }

}  // namespace varnok_kv::framework
