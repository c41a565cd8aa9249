// The framework services the RESP2 server uses (a runtime, the shutdown poller, the task registry)
// behind the cluster-manager view it spawns through, for its tests and its benchmark.
#pragma once

#include <chrono>
#include <memory>

#include "varnok_davad/cluster_manager.h"
#include "varnok_framework/tests/framework_test_support.h"

namespace varnok_kv::redis_compat::testing {

class RedisCompatTestFramework final : public varnok_framework::testing::TestFramework,
                                       public varnok_davad::cluster::ClusterManagerViewTrait {
 public:
  explicit RedisCompatTestFramework(std::shared_ptr<varnok_framework::Runtime> rt)
      : TestFramework(std::move(rt), 0, std::chrono::milliseconds(50)) {}
  // The server asks its view for services only, never for the manager itself.
  std::shared_ptr<varnok_davad::cluster::ClusterManager> cluster_manager() const override { return nullptr; }

  // The framework's shutdown as far as the server sees it: the poller stops, then the registry joins
  // every task.
  void shut_down() {
    register_shutdown_poller().shutdown();
    varnok_framework::testing::run(runtime(), stop_task_registry());
  }
};

}  // namespace varnok_kv::redis_compat::testing
