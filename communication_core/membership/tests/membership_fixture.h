// Test nodes: a cluster manager on its own runtime with a minimal framework context, against the
// shared etcd fixture.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "communication_core/membership/cluster_manager.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/shutdown.h"

namespace communication_core::membership::testing {

class TestContext final : public ClusterManagerViewTrait {
 public:
  explicit TestContext(std::shared_ptr<varnok_framework::Runtime> rt) : rt_(std::move(rt)) {}
  const varnok_framework::ResourceRegistry& resource_registry() const override;
  varnok_framework::ShutdownWaiter register_shutdown_waiter() const override { return poller_.waiter(); }
  varnok_framework::ShutdownPoller register_shutdown_poller() const override { return poller_; }
  void async_panic(std::string message) const override;
  void push_join_handle(std::string, varnok_framework::JoinHandle<void> handle) const override;
  std::size_t runtime_num_workers() const override { return rt_->num_workers(); }
  varnok_framework::JoinHandle<void> spawn_boxed(Task<void> body) const override { return rt_->spawn(std::move(body)); }
  std::shared_ptr<ClusterManager> cluster_manager() const override { return cm_; }

  void set_cluster_manager(std::shared_ptr<ClusterManager> cm) { cm_ = std::move(cm); }
  void stop() { poller_.shutdown(); }

 private:
  std::shared_ptr<varnok_framework::Runtime> rt_;
  varnok_framework::ShutdownPoller poller_;
  std::shared_ptr<ClusterManager> cm_;
  mutable std::mutex mu_;
  mutable std::vector<varnok_framework::JoinHandle<void>> joins_;
};

struct TestNode {
  std::shared_ptr<varnok_framework::Runtime> rt;
  std::shared_ptr<TestContext> ctx;
  std::shared_ptr<ClusterManager> cm;

  static std::unique_ptr<TestNode> create(ClusterManagerNewArg arg, ClusterManagerDeps deps = {});
  ~TestNode();

  template <class T>
  T run(Task<T> task) {
    return rt->block_on(std::move(task)).value();
  }
};

ClusterManagerNewArg new_arg(const std::string& cluster, const std::string& id, const std::string& role,
                             std::vector<std::string> endpoints);

}  // namespace communication_core::membership::testing
