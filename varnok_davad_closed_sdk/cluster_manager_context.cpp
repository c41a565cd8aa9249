#include "varnok_davad_closed_sdk/cluster_manager_context.h"

#include <chrono>

#include "varnok_framework/panic.h"

namespace varnok_davad_closed_sdk {

namespace {
constexpr std::chrono::milliseconds kTaskRegistryInterval{1000};
}

ClusterManagerRuntimeContext::ClusterManagerRuntimeContext(
    std::shared_ptr<varnok_framework::Runtime> runtime,
    std::shared_ptr<communication_core::membership::ClusterManager> cluster_manager)
    : runtime_(std::move(runtime)),
      cluster_manager_(std::move(cluster_manager)),
      tasks_(varnok_framework::TaskRegistry::start_background(kTaskRegistryInterval)) {}

void ClusterManagerRuntimeContext::async_panic(std::string message) const {
  varnok_framework::panic("closed-sdk cluster-manager async panic: " + message);
}

void ClusterManagerRuntimeContext::push_join_handle(std::string name,
                                                    varnok_framework::JoinHandle<void> handle) const {
  tasks_.register_task(std::move(name), std::move(handle));
}

varnok_framework::JoinHandle<void> ClusterManagerRuntimeContext::spawn_boxed(varnok_framework::Task<void> body) const {
  return runtime_->spawn(std::move(body));
}

varnok_framework::Task<void> ClusterManagerRuntimeContext::shutdown() {
  poller_.shutdown();
  co_await tasks_.stop_and_join();
}

}  // namespace varnok_davad_closed_sdk
