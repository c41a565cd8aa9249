// The least of a master's framework container for tests: the three master modules in their slots,
// the shutdown state, a runtime to spawn on, and (optionally) a P2P module and a cluster manager.
// It implements the three master view interfaces, which is what a master's container wires.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "varnok_framework/panic.h"
#include "varnok_framework/runtime.h"
#include "varnok_kv/master/lease_manager.h"
#include "varnok_kv/master/router.h"
#include "varnok_kv/master/seg_manager.h"

namespace varnok_kv_testing {

namespace router_ns = varnok_kv::master_kv_router;
namespace seg_ns = varnok_kv::master_seg_manager;
namespace lease_ns = varnok_kv::master_lease_manager;

class MasterTestFramework final : public router_ns::MasterKvRouterViewTrait,
                                  public seg_ns::MasterSegManagerViewTrait,
                                  public lease_ns::MasterLeaseManagerViewTrait,
                                  public std::enable_shared_from_this<MasterTestFramework> {
 public:
  // Builds the modules and attaches their views.
  static std::shared_ptr<MasterTestFramework> create(std::shared_ptr<varnok_framework::Runtime> runtime,
                                                     router_ns::MasterTestSwitches switches = {}) {
    auto fw = std::make_shared<MasterTestFramework>(std::move(runtime));
    fw->seg_manager_ = std::make_shared<seg_ns::MasterSegManager>();
    fw->router_ = router_ns::MasterKvRouter::construct(switches);
    fw->lease_manager_ = lease_ns::MasterLeaseManager::construct();
    fw->seg_manager_->attach_view(
        seg_ns::MasterSegManagerView::create(std::static_pointer_cast<seg_ns::MasterSegManagerViewTrait>(fw)));
    fw->router_->attach_view(
        router_ns::MasterKvRouterView::create(std::static_pointer_cast<router_ns::MasterKvRouterViewTrait>(fw)));
    fw->lease_manager_->attach_view(
        lease_ns::MasterLeaseManagerView::create(std::static_pointer_cast<lease_ns::MasterLeaseManagerViewTrait>(fw)));
    return fw;
  }

  explicit MasterTestFramework(std::shared_ptr<varnok_framework::Runtime> runtime) : runtime_(std::move(runtime)) {}

  void set_p2p_module(std::shared_ptr<varnok_davad::p2p::P2pModule> module) { p2p_ = std::move(module); }
  void set_cluster_manager(std::shared_ptr<varnok_davad::cluster::ClusterManager> cluster) {
    cluster_ = std::move(cluster);
  }

  std::shared_ptr<router_ns::MasterKvRouter> master_kv_router() const override { return router_; }
  std::shared_ptr<seg_ns::MasterSegManager> master_seg_manager() const override { return seg_manager_; }
  std::shared_ptr<lease_ns::MasterLeaseManager> master_lease_manager() const override { return lease_manager_; }
  std::shared_ptr<varnok_davad::p2p::P2pModule> p2p_module() const override {
    if (!p2p_) varnok_framework::panic("this test framework has no P2pModule");
    return p2p_;
  }
  std::shared_ptr<varnok_davad::cluster::ClusterManager> cluster_manager() const override {
    if (!cluster_) varnok_framework::panic("this test framework has no ClusterManager");
    return cluster_;
  }
  const varnok_framework::ResourceRegistry& resource_registry() const override {
    varnok_framework::panic("resource registry not initialized");
  }
  varnok_framework::ShutdownWaiter register_shutdown_waiter() const override { return poller_.waiter(); }
  varnok_framework::ShutdownPoller register_shutdown_poller() const override { return poller_; }
  void async_panic(std::string message) const override {
    std::lock_guard lock(mu_);
    panics_.push_back(std::move(message));
  }
  void push_join_handle(std::string, varnok_framework::JoinHandle<void> handle) const override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(handle));
  }
  std::size_t runtime_num_workers() const override { return runtime_->num_workers(); }
  varnok_framework::JoinHandle<void> spawn_boxed(varnok_framework::Task<void> body) const override {
    return runtime_->spawn(std::move(body));
  }

  // Waits for every task handed over so far (their failures are not reported).
  void join_tasks() {
    for (;;) {
      std::vector<varnok_framework::JoinHandle<void>> tasks;
      {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) return;
      for (auto& t : tasks) (void)t.join();
    }
  }
  void stop() const { poller_.shutdown(); }
  std::vector<std::string> panics() const {
    std::lock_guard lock(mu_);
    return panics_;
  }
  const std::shared_ptr<varnok_framework::Runtime>& runtime() const { return runtime_; }

 private:
  std::shared_ptr<varnok_framework::Runtime> runtime_;
  std::shared_ptr<seg_ns::MasterSegManager> seg_manager_;
  std::shared_ptr<router_ns::MasterKvRouter> router_;
  std::shared_ptr<lease_ns::MasterLeaseManager> lease_manager_;
  std::shared_ptr<varnok_davad::p2p::P2pModule> p2p_;
  std::shared_ptr<varnok_davad::cluster::ClusterManager> cluster_;
  varnok_framework::ShutdownPoller poller_;
  mutable std::mutex mu_;
  mutable std::vector<varnok_framework::JoinHandle<void>> tasks_;
  mutable std::vector<std::string> panics_;
};

}  // namespace varnok_kv_testing
