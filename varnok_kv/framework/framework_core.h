// FrameworkCore: the part of a KV process's container that does not depend on which modules it
// holds: its name, the pre-shutdown barrier, the shutdown poller, the resumable shutdown and its
// progress, the async panic channel, the task registry, the runtime every task is spawned on, the
// resource registry of the initialisation graph and the views-ready flag. It implements the
// framework services every module view offers. `Framework` (framework.h) adds the module slots
// and their views; the module list the shutdown walks comes from `module_shutdown_hooks`.
//
// Shutdown runs six phases and records each finished step, so that a call that fails (or is
// abandoned) is resumed by the next call from the first unfinished step:
//   1 pre-shutdown: the barrier's participants wind down;
//   2 prepare: each module's prepare_shutdown, in slot order (peers still reachable);
//   3 the shutdown poller stops: from here every RPC attempt of the process is refused;
//   4 before-shutdown and 5 shutdown: each module's hook, in slot order;
//   6 the task registry is taken out of the framework and every registered task joined.
// Concurrent calls run one after the other; after success every call succeeds at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_davad_contract/p2p_error.h"
#include "varnok_framework/async_panic.h"
#include "varnok_framework/logical_module.h"
#include "varnok_framework/pre_shutdown.h"
#include "varnok_framework/resource_registry.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/shutdown.h"
#include "varnok_framework/sync.h"
#include "varnok_framework/task_registry.h"
#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::framework {

using varnok_framework::Task;

// The failing step's own error; its display text is that error's.
struct FrameworkShutdownError {
  std::variant<varnok_framework::PreShutdownError, varnok_davad_contract::ClusterError,
               varnok_davad_contract::p2p::P2pError, KvError>
      error;
};
using ShutdownResult = std::expected<void, FrameworkShutdownError>;

enum class ShutdownPhase { Prepare, Before, Shutdown };

// One module slot as the shutdown walks it: runs the module's hook of a phase. An empty function
// stands for an empty slot.
using ModuleShutdownHook = std::function<Task<ShutdownResult>(ShutdownPhase)>;

// The hook of a present module: its three LogicalModule steps, errors kept as they are.
template <class Module>
ModuleShutdownHook module_shutdown_hook(std::shared_ptr<Module> module);

struct FrameworkShutdownProgress {
  std::optional<varnok_framework::TaskRegistryHandle> task_registry;
  bool pre_shutdown_done = false;
  std::vector<bool> prepared;
  bool poller_stopped = false;
  std::vector<bool> before_shutdown_done;
  std::vector<bool> shutdown_done;
  bool tasks_joined = false;
  bool completed = false;
};

class FrameworkCore : public varnok_framework::FrameworkServices {
 public:
  // Takes the runtime the calling thread belongs to and starts the task registry on it; panics
  // outside any runtime.
  explicit FrameworkCore(std::string name);
  ~FrameworkCore() override;
  FrameworkCore(const FrameworkCore&) = delete;
  FrameworkCore& operator=(const FrameworkCore&) = delete;

  const std::string& name() const { return name_; }
  const std::shared_ptr<varnok_framework::Runtime>& runtime() const { return runtime_; }

  // Panics "resource registry already initialized" on a second call.
  void init_set_resource_registry(std::unique_ptr<varnok_framework::ResourceRegistry> registry);
  // Panics "resource registry not initialized" before it is set; never looks at the views.
  const varnok_framework::ResourceRegistry& resource_registry() const override;
  // Marks a registry slot ready (the graph's resource nodes); panics like `resource_registry`.
  void mark_resource_ready(std::size_t idx);

  void init_mark_views_ready() { views_ready_.store(true, std::memory_order_release); }
  bool views_ready() const { return views_ready_.load(std::memory_order_acquire); }

  // Spawns on the framework's runtime, whatever thread calls.
  varnok_framework::JoinHandle<void> spawn_boxed(Task<void> body) const override;
  // Registers with the task registry; once the shutdown has taken the registry the handle is
  // dropped (the task runs on, unjoined).
  void push_join_handle(std::string name, varnok_framework::JoinHandle<void> handle) const override;
  // The runtime's worker count (1 for a runtime with one worker).
  std::size_t runtime_num_workers() const override;
  // Raises an async panic on the framework's runtime; its task is registered as "async_panic".
  void async_panic(std::string message) const override;
  varnok_framework::ShutdownWaiter register_shutdown_waiter() const override { return poller_.waiter(); }
  varnok_framework::ShutdownPoller register_shutdown_poller() const override { return poller_; }

  // Asks the pre-shutdown participants to wind down; true when nothing is pending.
  bool request_pre_shutdown();
  // The same; when nothing is pending the poller stops at once, otherwise `shutdown` stops it.
  void request_shutdown();

  // The resumable shutdown (see the top of this file).
  Task<ShutdownResult> shutdown();

  // The barrier, for dependents that register as participants.
  varnok_framework::PreShutdownBarrier& pre_shutdown_barrier() { return barrier_; }

  // The receiving end of the panic channel, taken once by whoever watches it.
  std::optional<varnok_framework::AsyncPanicRecv> take_panic_receiver();

 protected:
  // The module slots in shutdown order, one entry per slot whether filled or not.
  virtual std::vector<ModuleShutdownHook> module_shutdown_hooks() const = 0;

 private:
  Task<ShutdownResult> shutdown_locked(FrameworkShutdownProgress& progress);

  const std::string name_;
  varnok_framework::PreShutdownBarrier barrier_;
  const varnok_framework::ShutdownPoller poller_;
  const std::shared_ptr<varnok_framework::AsyncMutex> progress_lock_ = std::make_shared<varnok_framework::AsyncMutex>();
  FrameworkShutdownProgress progress_;  // under progress_lock_
  std::unique_ptr<varnok_framework::AsyncPanicSend> panic_tx_;
  std::mutex panic_rx_mu_;
  std::optional<varnok_framework::AsyncPanicRecv> panic_rx_;
  mutable std::shared_mutex task_registry_mu_;
  std::optional<varnok_framework::TaskRegistryHandle> task_registry_;
  const std::shared_ptr<varnok_framework::Runtime> runtime_;
  varnok_framework::OnceCell<std::unique_ptr<varnok_framework::ResourceRegistry>> resource_registry_;
  std::atomic<bool> views_ready_{false};
};

namespace detail {
template <class Module>
Task<ShutdownResult> run_module_hook(std::shared_ptr<Module> module, ShutdownPhase phase) {
  typename Module::HookResult result;
  switch (phase) {
    case ShutdownPhase::Prepare:
      result = co_await module->prepare_shutdown();
      break;
    case ShutdownPhase::Before:
      result = co_await module->before_shutdown();
      break;
    case ShutdownPhase::Shutdown:
      result = co_await module->shutdown();
      break;
  }
  if (!result) co_return std::unexpected(FrameworkShutdownError{std::move(result.error())});
  co_return ShutdownResult{};
}
}  // namespace detail

template <class Module>
ModuleShutdownHook module_shutdown_hook(std::shared_ptr<Module> module) {
  if (!module) return {};
  return [module = std::move(module)](ShutdownPhase phase) { return detail::run_module_hook(module, phase); };
}

}  // namespace varnok_kv::framework

template <>
struct fmt::formatter<varnok_kv::framework::FrameworkShutdownError> : varnok_framework::DisplayFormatter {
  auto format(const varnok_kv::framework::FrameworkShutdownError& e, fmt::format_context& ctx) const {
    return std::visit([&](const auto& inner) { return fmt::format_to(ctx.out(), "{}", inner); }, e.error);
  }
};
