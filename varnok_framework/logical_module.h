// The contract between a framework and its logical modules. A module receives its view once the
// framework exists and takes part in the phased shutdown through three async hooks, awaited one
// after another over all modules: prepare_shutdown (peers still reachable), then the shutdown
// poller stops, before_shutdown, shutdown, and finally the task registry is joined.
//
// A view is a weak handle on the framework typed as the module's view interface: a composition of
// sibling accessors and the framework services below. It never keeps the framework alive; each
// operation upgrades it for the call and panics, naming the module and the operation, when the
// framework is gone.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "varnok_framework/panic.h"
#include "varnok_framework/resource_registry.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/shutdown.h"

namespace varnok_framework {

template <class View, class Error>
class LogicalModule {
 public:
  using ViewType = View;
  using ErrorType = Error;
  using HookResult = std::expected<void, Error>;

  virtual ~LogicalModule() = default;

  virtual void attach_view(View view) = 0;
  // Default: completes at once with success.
  virtual Task<HookResult> prepare_shutdown() { co_return HookResult{}; }
  // Default: completes at once with success.
  virtual Task<HookResult> before_shutdown() { co_return HookResult{}; }
  virtual Task<HookResult> shutdown() = 0;
};

// Framework services a view offers (groups in declaration order).
class ResourceRegistryAccessTrait {
 public:
  virtual ~ResourceRegistryAccessTrait() = default;
  // Panics "resource registry not initialized" before the framework has stored it.
  virtual const ResourceRegistry& resource_registry() const = 0;
};

class ViewShutdownExt {
 public:
  virtual ~ViewShutdownExt() = default;
  virtual ShutdownWaiter register_shutdown_waiter() const = 0;
  virtual ShutdownPoller register_shutdown_poller() const = 0;
};

class AsyncPanicSendExt {
 public:
  virtual ~AsyncPanicSendExt() = default;
  virtual void async_panic(std::string message) const = 0;
};

class ViewSpawnExt {
 public:
  virtual ~ViewSpawnExt() = default;
  // Registers the task with the framework's task registry, or lets it run on unjoined once the
  // registry has been stopped.
  virtual void push_join_handle(std::string name, JoinHandle<void> handle) const = 0;
  virtual std::size_t runtime_num_workers() const = 0;
  virtual JoinHandle<void> spawn_boxed(Task<void> body) const = 0;
};

// Groups 2 to 5 of every view interface; module view interfaces add their sibling accessors and
// inherit this virtually, so that a framework implements the services once.
class FrameworkServices : public virtual ResourceRegistryAccessTrait,
                          public virtual ViewShutdownExt,
                          public virtual AsyncPanicSendExt,
                          public virtual ViewSpawnExt {};

template <class T>
class ViewSpawnHandle;

// A module's view record: the weak framework reference as T (a view interface deriving from
// FrameworkServices) and the module name used in panic messages (may be empty).
template <class T>
class ModuleView {
 public:
  ModuleView() = default;
  explicit ModuleView(std::weak_ptr<T> framework, std::string module_name = {})
      : framework_(std::move(framework)), module_name_(std::move(module_name)) {}

  // The framework for one operation; panics "view of module <name> has been dropped before <op>".
  std::shared_ptr<T> upgrade(std::string_view operation) const {
    if (auto fw = framework_.lock()) return fw;
    panic(fmt::format("view of module{}{} has been dropped before {}",
                      module_name_.empty() ? "" : " ", module_name_, operation));
  }
  // For sibling accessors: "... has been dropped when accessing dependency <dep>".
  std::shared_ptr<T> upgrade_for_dependency(std::string_view dependency) const {
    if (auto fw = framework_.lock()) return fw;
    panic(fmt::format("view of module{}{} has been dropped when accessing dependency {}",
                      module_name_.empty() ? "" : " ", module_name_, dependency));
  }

  // The registry shares ownership of the framework, so it stays valid while held.
  std::shared_ptr<const ResourceRegistry> resource_registry() const {
    auto fw = upgrade("resource_registry");
    const ResourceRegistry& registry = fw->resource_registry();
    return std::shared_ptr<const ResourceRegistry>(std::move(fw), &registry);
  }
  ShutdownWaiter register_shutdown_waiter() const {
    return upgrade("register_shutdown_waiter")->register_shutdown_waiter();
  }
  ShutdownPoller register_shutdown_poller() const {
    return upgrade("register_shutdown_poller")->register_shutdown_poller();
  }
  void async_panic(std::string message) const {
    upgrade("async_panic")->async_panic(std::move(message));
  }
  void push_join_handle(std::string name, JoinHandle<void> handle) const {
    upgrade("push_join_handle")->push_join_handle(std::move(name), std::move(handle));
  }
  std::size_t runtime_num_workers() const {
    return upgrade("runtime_num_workers")->runtime_num_workers();
  }
  // Starts body on the framework's runtime; the returned handle keeps the framework alive and,
  // when let go unawaited, hands the task to the framework's task registry.
  ViewSpawnHandle<T> spawn(std::string_view name, Task<void> body) const;

  const std::weak_ptr<T>& framework() const { return framework_; }
  const std::string& module_name() const { return module_name_; }

 private:
  std::weak_ptr<T> framework_;
  std::string module_name_;
};

// The handle of a task spawned through a view. Awaiting `join` waits for the task (its failure is
// not reported); letting the handle go with the task still held registers it with the framework's
// task registry, to be joined at shutdown.
template <class T>
class ViewSpawnHandle {
 public:
  ViewSpawnHandle(std::string_view name, JoinHandle<void> handle, std::shared_ptr<T> view)
      : name_(name), handle_(std::move(handle)), view_(std::move(view)) {}
  ViewSpawnHandle(ViewSpawnHandle&&) noexcept = default;
  ViewSpawnHandle& operator=(ViewSpawnHandle&& other) noexcept {
    if (this != &other) {
      hand_over();
      name_ = std::move(other.name_);
      handle_ = std::move(other.handle_);
      view_ = std::move(other.view_);
    }
    return *this;
  }
  ~ViewSpawnHandle() { hand_over(); }

  const std::string& name() const { return name_; }

  Task<void> join() {
    if (!handle_) co_return;
    (void)co_await handle_->async_join();
    handle_.reset();
  }

 private:
  void hand_over() noexcept {
    auto handle = std::exchange(handle_, std::nullopt);
    auto view = std::exchange(view_, nullptr);
    if (handle && view) view->push_join_handle(std::move(name_), std::move(*handle));
  }

  std::string name_;
  std::optional<JoinHandle<void>> handle_;
  std::shared_ptr<T> view_;
};

template <class T>
ViewSpawnHandle<T> ModuleView<T>::spawn(std::string_view name, Task<void> body) const {
  auto fw = upgrade("spawn");
  auto handle = fw->spawn_boxed(std::move(body));
  return ViewSpawnHandle<T>(name, std::move(handle), std::move(fw));
}

}  // namespace varnok_framework
