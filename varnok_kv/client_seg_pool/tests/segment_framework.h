// The least of a KV framework container for the owner's segment modules, for tests and test
// programs: the cluster manager, the P2P module, the segment pool and the client transfer engine
// in their slots, a settable count of live user memory holders, the shutdown poller, and a task
// registry that the test can join.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "varnok_framework/panic.h"
#include "varnok_framework/runtime.h"
#include "varnok_kv/client_seg_pool/seg_pool.h"
#include "varnok_kv/client_seg_pool/views.h"
#include "varnok_kv/client_transfer_engine/client_transfer_engine.h"

namespace varnok_kv_testing {

using varnok_kv::client_seg_pool::ClientSegPool;
using varnok_kv::client_transfer_engine::ClientTransferEngine;

class SegmentFramework final : public varnok_kv::client_seg_pool::ClientSegPoolViewTrait,
                               public varnok_kv::client_transfer_engine::ClientTransferEngineViewTrait {
 public:
  explicit SegmentFramework(std::shared_ptr<varnok_framework::Runtime> runtime) : runtime_(std::move(runtime)) {}

  std::shared_ptr<varnok_davad::cluster::ClusterManager> cluster;
  std::shared_ptr<varnok_davad::p2p::P2pModule> p2p;
  std::shared_ptr<ClientSegPool> pool;
  std::shared_ptr<ClientTransferEngine> engine;
  std::atomic<std::size_t> memholders{0};

  // Hands each module its view.
  static void attach_views(const std::shared_ptr<SegmentFramework>& fw) {
    if (fw->pool) fw->pool->attach_view(varnok_kv::client_seg_pool::ClientSegPoolView::create(fw));
    if (fw->engine) fw->engine->attach_view(varnok_kv::client_transfer_engine::ClientTransferEngineView::create(fw));
  }

  std::shared_ptr<varnok_davad::cluster::ClusterManager> cluster_manager() const override { return present(cluster); }
  std::shared_ptr<varnok_davad::p2p::P2pModule> p2p_module() const override { return present(p2p); }
  std::shared_ptr<ClientSegPool> client_seg_pool() const override { return present(pool); }
  std::shared_ptr<ClientTransferEngine> client_transfer_engine() const override { return present(engine); }
  std::size_t live_user_memholders() const override { return memholders.load(); }

  const varnok_framework::ResourceRegistry& resource_registry() const override {
    varnok_framework::panic("resource registry not initialized");
  }
  varnok_framework::ShutdownWaiter register_shutdown_waiter() const override { return poller_.waiter(); }
  varnok_framework::ShutdownPoller register_shutdown_poller() const override { return poller_; }
  void async_panic(std::string message) const override { varnok_framework::panic(std::move(message)); }
  void push_join_handle(std::string name, varnok_framework::JoinHandle<void> handle) const override {
    std::lock_guard lock(mu_);
    tasks_.emplace_back(std::move(name), std::move(handle));
  }
  std::size_t runtime_num_workers() const override { return runtime_->num_workers(); }
  varnok_framework::JoinHandle<void> spawn_boxed(varnok_framework::Task<void> body) const override {
    return runtime_->spawn(std::move(body));
  }

  // Names of the tasks registered so far, in order.
  std::vector<std::string> task_names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, handle] : tasks_) names.push_back(name);
    return names;
  }
  // Waits (off the runtime's threads) for every task registered so far.
  void join_tasks() {
    std::vector<std::pair<std::string, varnok_framework::JoinHandle<void>>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& [name, handle] : tasks) (void)handle.join();
  }
  void stop() const { poller_.shutdown(); }

 private:
  template <class M>
  static std::shared_ptr<M> present(const std::shared_ptr<M>& module) {
    if (!module) varnok_framework::panic("module not initialized when view access");
    return module;
  }

  std::shared_ptr<varnok_framework::Runtime> runtime_;
  varnok_framework::ShutdownPoller poller_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, varnok_framework::JoinHandle<void>>> tasks_;
};

}  // namespace varnok_kv_testing
