// ClusterManagerRuntimeContext: the framework a cluster manager lives in inside the library, where
// there is no host framework. It spawns on the library's runtime, keeps its own (empty) resource
// registry, shutdown poller and task registry, and is attached to the cluster manager as its view
// (the view holds it weakly; the library's registry entry owns it).
#pragma once

#include <memory>
#include <string>

#include "communication_core/membership/cluster_manager.h"
#include "varnok_framework/resource_registry.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/shutdown.h"
#include "varnok_framework/task_registry.h"

namespace varnok_davad_closed_sdk {

class ClusterManagerRuntimeContext final : public communication_core::membership::ClusterManagerViewTrait {
 public:
  // Starts the context's task registry on the calling runtime, so call it from a task.
  ClusterManagerRuntimeContext(std::shared_ptr<varnok_framework::Runtime> runtime,
                               std::shared_ptr<communication_core::membership::ClusterManager> cluster_manager);

  std::shared_ptr<communication_core::membership::ClusterManager> cluster_manager() const override {
    return cluster_manager_;
  }
  const varnok_framework::ResourceRegistry& resource_registry() const override { return resource_registry_; }
  varnok_framework::ShutdownWaiter register_shutdown_waiter() const override { return poller_.waiter(); }
  varnok_framework::ShutdownPoller register_shutdown_poller() const override { return poller_; }
  [[noreturn]] void async_panic(std::string message) const override;
  void push_join_handle(std::string name, varnok_framework::JoinHandle<void> handle) const override;
  std::size_t runtime_num_workers() const override { return runtime_->num_workers(); }
  varnok_framework::JoinHandle<void> spawn_boxed(varnok_framework::Task<void> body) const override;

  // Wakes every shutdown waiter, then joins the tasks handed to the task registry.
  varnok_framework::Task<void> shutdown();

 private:
  std::shared_ptr<varnok_framework::Runtime> runtime_;
  varnok_framework::ResourceRegistry resource_registry_{0};
  std::shared_ptr<communication_core::membership::ClusterManager> cluster_manager_;
  varnok_framework::ShutdownPoller poller_;
  varnok_framework::TaskRegistryHandle tasks_;
};

}  // namespace varnok_davad_closed_sdk
