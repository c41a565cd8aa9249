// The least of a framework container holding a P2pModule and a cluster manager, for tests and test
// programs: the module slots, the shutdown state and a spawner, behind both modules' views.
#pragma once

#include <memory>
#include <string>

#include "varnok_davad/cluster_manager.h"
#include "varnok_davad/p2p_module.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/runtime.h"

namespace varnok_davad_testing {

namespace cr = varnok_davad_contract::closed_runtime;

class TestFramework final : public varnok_davad::p2p::P2pModuleViewTrait,
                            public varnok_davad::cluster::ClusterManagerViewTrait {
 public:
  TestFramework(std::shared_ptr<varnok_framework::Runtime> runtime,
                std::shared_ptr<varnok_davad::cluster::ClusterManager> cluster,
                std::shared_ptr<varnok_davad::p2p::P2pModule> module)
      : runtime_(std::move(runtime)), cluster_(std::move(cluster)), module_(std::move(module)) {}
  std::shared_ptr<varnok_davad::p2p::P2pModule> p2p_module() const override { return module_; }
  std::shared_ptr<varnok_davad::cluster::ClusterManager> cluster_manager() const override { return cluster_; }
  const varnok_framework::ResourceRegistry& resource_registry() const override {
    varnok_framework::panic("resource registry not initialized");
  }
  varnok_framework::ShutdownWaiter register_shutdown_waiter() const override { return poller_.waiter(); }
  varnok_framework::ShutdownPoller register_shutdown_poller() const override { return poller_; }
  void async_panic(std::string message) const override { varnok_framework::panic(std::move(message)); }
  void push_join_handle(std::string, varnok_framework::JoinHandle<void>) const override {}
  std::size_t runtime_num_workers() const override { return runtime_->num_workers(); }
  varnok_framework::JoinHandle<void> spawn_boxed(varnok_framework::Task<void> body) const override {
    return runtime_->spawn(std::move(body));
  }
  void stop() const { poller_.shutdown(); }

 private:
  std::shared_ptr<varnok_framework::Runtime> runtime_;
  std::shared_ptr<varnok_davad::cluster::ClusterManager> cluster_;
  std::shared_ptr<varnok_davad::p2p::P2pModule> module_;
  varnok_framework::ShutdownPoller poller_;
};

}  // namespace varnok_davad_testing
