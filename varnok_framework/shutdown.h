// Shutdown poller and waiter: one shared flag per framework, true while the system runs, turned
// false exactly once when the framework's shutdown reaches its stop phase. `ShutdownPoller` is the
// owner's face (it can stop); `ShutdownWaiter` only waits, in a task or on a blocking thread.
#pragma once

#include <memory>

#include "varnok_framework/runtime.h"

namespace varnok_framework {

namespace detail {
struct ShutdownState;
}

class ShutdownWaiter;

class ShutdownPoller {
 public:
  // A running poller; logs its creation at debug level.
  ShutdownPoller();

  // One atomic read while running; once stopped every call logs an info line.
  bool is_running() const;
  // Stops once and wakes every waiter; later calls do nothing.
  void shutdown() const;
  Task<void> wait_stopped() const;
  ShutdownWaiter waiter() const;

 private:
  friend class ShutdownWaiter;
  std::shared_ptr<detail::ShutdownState> state_;
};

class ShutdownWaiter {
 public:
  explicit ShutdownWaiter(const ShutdownPoller& poller) : state_(poller.state_) {}

  Task<void> wait() const;
  // Blocks the calling thread until the stop (no time limit).
  void wait_sync() const;

 private:
  std::shared_ptr<detail::ShutdownState> state_;
};

inline ShutdownWaiter ShutdownPoller::waiter() const { return ShutdownWaiter(*this); }

}  // namespace varnok_framework
