// Test helpers of the framework tests: a runtime per test, a log capture, and a small framework
// that implements the view services the way the real frameworks do.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "varnok_framework/async_panic.h"
#include "varnok_framework/framework_log.h"
#include "varnok_framework/logical_module.h"
#include "varnok_framework/pre_shutdown.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/task_registry.h"

namespace varnok_framework::testing {

// Records every framework log line ("LEVEL target: message") while alive.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard g(mu());
    lines().clear();
    set_log_sink(&sink);
  }
  ~LogCapture() { set_log_sink(nullptr); }

  std::vector<std::string> snapshot() const {
    std::lock_guard g(mu());
    return lines();
  }
  size_t count_containing(std::string_view needle) const {
    auto all = snapshot();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(LogLevel level, std::string_view target, std::string_view message) {
    static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    std::lock_guard g(mu());
    lines().push_back(fmt::format("{} {}: {}", kNames[static_cast<int>(level)], target, message));
  }
};

inline std::shared_ptr<Runtime> make_runtime(size_t workers = 2) {
  return Runtime::create(Runtime::Options{.name = "fw-test", .worker_threads = workers});
}

// Runs `task` on `rt` from the (plain) test thread and returns its outcome.
template <class T>
T run(Runtime& rt, Task<T> task) {
  auto r = rt.block_on(std::move(task));
  if (!r) throw std::runtime_error("task failed: " + r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The services every framework makes, over one runtime (built inside it, as the frameworks are).
class TestFramework : public FrameworkServices {
 public:
  TestFramework(std::shared_ptr<Runtime> rt, size_t resources, std::chrono::milliseconds interval)
      : rt_(std::move(rt)), registry_(resources), panic_channel_(new_async_panic()) {
    auto enter = rt_->enter();
    tasks_ = TaskRegistry::start_background(interval);
  }

  const ResourceRegistry& resource_registry() const override { return registry_; }
  ShutdownWaiter register_shutdown_waiter() const override { return poller_.waiter(); }
  ShutdownPoller register_shutdown_poller() const override { return poller_; }
  void async_panic(std::string message) const override {
    push_join_handle("async_panic", panic_channel_.first.spawn_on(*rt_, std::move(message)));
  }
  void push_join_handle(std::string name, JoinHandle<void> handle) const override {
    std::shared_lock g(tasks_lock_);
    if (tasks_) tasks_->register_task(std::move(name), std::move(handle));
  }
  size_t runtime_num_workers() const override { return rt_->num_workers(); }
  JoinHandle<void> spawn_boxed(Task<void> body) const override {
    return rt_->spawn(std::move(body));
  }

  // The task-registry step of a framework's shutdown.
  Task<void> stop_task_registry() {
    std::optional<TaskRegistryHandle> handle;
    {
      std::unique_lock g(tasks_lock_);
      handle.swap(tasks_);
    }
    if (handle) co_await handle->stop_and_join();
  }

  AsyncPanicRecv& panic_recv() { return panic_channel_.second; }
  PreShutdownBarrier& barrier() { return barrier_; }
  Runtime& runtime() { return *rt_; }

 private:
  std::shared_ptr<Runtime> rt_;
  ResourceRegistry registry_;
  ShutdownPoller poller_;
  PreShutdownBarrier barrier_;
  mutable std::pair<AsyncPanicSend, AsyncPanicRecv> panic_channel_;
  mutable std::shared_mutex tasks_lock_;
  std::optional<TaskRegistryHandle> tasks_;
};

}  // namespace varnok_framework::testing
