#include "varnok_kv/framework/framework_core.h"

#include <string_view>

#include <fmt/format.h>

#include "varnok_util/log/log.h"

namespace varnok_kv::framework {

namespace {

constexpr std::string_view kLog = "varnok_kv::framework";
constexpr std::chrono::milliseconds kTaskRegistrySweep{30000};

std::shared_ptr<varnok_framework::Runtime> current_runtime_or_panic() {
  varnok_framework::Runtime* rt = varnok_framework::Runtime::current();
  if (rt == nullptr) varnok_framework::panic("Framework::new() must be called from within the async runtime");
  return rt->shared_from_this();
}

std::string shutdown_banner(std::string_view name) {
  const std::string rule(47, '=');
  const std::string framed = fmt::format("||{}||", std::string(43, ' '));
  return fmt::format("\n{rule}\n{framed}\n||     🚀  Shutdown Complete ({name})  🚀     ||\n{framed}\n"
                     "||               👋  Goodbye!  👋            ||\n{framed}\n{rule}\n",
                     fmt::arg("rule", rule), fmt::arg("framed", framed), fmt::arg("name", name));
}

// One phase over every slot whose flag is still false, in slot order; an empty slot is done at once.
Task<ShutdownResult> run_phase(const std::vector<ModuleShutdownHook>& modules, ShutdownPhase phase,
                               std::vector<bool>& done) {
  for (std::size_t i = 0; i < modules.size(); ++i) {
    if (done[i]) continue;
    if (modules[i]) {
      auto step = modules[i](phase);
      auto result = co_await std::move(step);
      if (!result) co_return result;
    }
    done[i] = true;
  }
  co_return ShutdownResult{};
}

}  // namespace

FrameworkCore::FrameworkCore(std::string name)
    : name_(std::move(name)), runtime_(current_runtime_or_panic()) {
  auto [tx, rx] = varnok_framework::new_async_panic();
  panic_tx_ = std::make_unique<varnok_framework::AsyncPanicSend>(std::move(tx));
  panic_rx_.emplace(std::move(rx));
  auto registry = varnok_framework::TaskRegistry::start_background(kTaskRegistrySweep);
  std::unique_lock lock(task_registry_mu_);
  task_registry_.emplace(std::move(registry));
}

FrameworkCore::~FrameworkCore() = default;

void FrameworkCore::init_set_resource_registry(std::unique_ptr<varnok_framework::ResourceRegistry> registry) {
  if (!resource_registry_.set(std::move(registry))) varnok_framework::panic("resource registry already initialized");
}

const varnok_framework::ResourceRegistry& FrameworkCore::resource_registry() const {
  const auto* registry = resource_registry_.get();
  if (registry == nullptr) varnok_framework::panic("resource registry not initialized");
  return **registry;
}

void FrameworkCore::mark_resource_ready(std::size_t idx) {
  const auto* registry = resource_registry_.get();
  if (registry == nullptr) varnok_framework::panic("resource registry not initialized");
  (*registry)->mark_ready(idx);
}

varnok_framework::JoinHandle<void> FrameworkCore::spawn_boxed(Task<void> body) const {
  return runtime_->spawn(std::move(body));
}

void FrameworkCore::push_join_handle(std::string name, varnok_framework::JoinHandle<void> handle) const {
  std::shared_lock lock(task_registry_mu_);
  if (task_registry_) task_registry_->register_task(std::move(name), std::move(handle));
}

std::size_t FrameworkCore::runtime_num_workers() const { return std::max<std::size_t>(1, runtime_->num_workers()); }

void FrameworkCore::async_panic(std::string message) const {
  auto handle = panic_tx_->spawn_on(*runtime_, std::move(message));
  push_join_handle("async_panic", std::move(handle));
}

bool FrameworkCore::request_pre_shutdown() { return barrier_.request(); }

void FrameworkCore::request_shutdown() {
  if (barrier_.request()) poller_.shutdown();
}

std::optional<varnok_framework::AsyncPanicRecv> FrameworkCore::take_panic_receiver() {
  std::lock_guard lock(panic_rx_mu_);
  return std::exchange(panic_rx_, std::nullopt);
}

Task<ShutdownResult> FrameworkCore::shutdown() {
  auto guard = co_await progress_lock_->lock();
  if (progress_.completed) co_return ShutdownResult{};
  auto result = co_await shutdown_locked(progress_);
  co_return result;
}

Task<ShutdownResult> FrameworkCore::shutdown_locked(FrameworkShutdownProgress& progress) {
  VARNOK_EVENT(Level::Info, kLog, VARNOK_FIELDS(kv("framework", name_)), "shutdown begin");

  if (!progress.pre_shutdown_done) {
    auto waited = co_await barrier_.request_and_wait();
    if (!waited) co_return std::unexpected(FrameworkShutdownError{std::move(waited.error())});
    progress.pre_shutdown_done = true;
  }

  const std::vector<ModuleShutdownHook> modules = module_shutdown_hooks();
  for (auto* flags : {&progress.prepared, &progress.before_shutdown_done, &progress.shutdown_done}) {
    if (flags->size() < modules.size()) flags->resize(modules.size(), false);
  }
  auto prepared = co_await run_phase(modules, ShutdownPhase::Prepare, progress.prepared);
  if (!prepared) co_return prepared;

  if (!progress.poller_stopped) {
    poller_.shutdown();
    progress.poller_stopped = true;
  }

  auto before = co_await run_phase(modules, ShutdownPhase::Before, progress.before_shutdown_done);
  if (!before) co_return before;
  auto stopped = co_await run_phase(modules, ShutdownPhase::Shutdown, progress.shutdown_done);
  if (!stopped) co_return stopped;

  if (!progress.tasks_joined) {
    if (!progress.task_registry) {
      std::unique_lock lock(task_registry_mu_);
      progress.task_registry = std::exchange(task_registry_, std::nullopt);
    }
    if (progress.task_registry) {
      co_await progress.task_registry->stop_and_join();
      progress.task_registry.reset();
    }
    progress.tasks_joined = true;
  }

  progress.completed = true;
  VARNOK_INFO(kLog, "{}", shutdown_banner(name_));
  co_return ShutdownResult{};
}

}  // namespace varnok_kv::framework
