// Flag waits without lost wake-ups: `Notification` wakes every task registered on it when it
// fires, and `wait_until` waits on one until a condition holds, registering before it checks the
// condition a second time so that a firing between check and wait is never missed.
// `AsyncStopSignal` is the interface of things that stop once (a shutdown gate, a never-stopping
// signal) as long-lived tasks watch them.
#pragma once

#include <cstdint>
#include <utility>

#include "varnok_framework/channel.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/runtime.h"

namespace varnok_framework {

// Wakes every task registered at the moment it fires; stores nothing for later registrations.
// Built on a latest-value channel whose version counts the firings: a registration remembers the
// version it saw, so a firing after registration is always observed.
class Notification {
 public:
  Notification() : Notification(watch<std::uint64_t>(0)) {}

  void notify_waiters() {
    tx_.send_modify([](std::uint64_t& firings) { ++firings; });
  }

  // From here on, a firing completes the registration's next changed().
  WatchReceiver<std::uint64_t> register_waiter() const { return tx_.subscribe(); }

 private:
  explicit Notification(std::pair<WatchSender<std::uint64_t>,
                                  WatchReceiver<std::uint64_t>>
                            channel)
      : tx_(std::move(channel.first)) {}

  WatchSender<std::uint64_t> tx_;
};

// Completes once cond() holds. The notification must outlive the wait; cond is re-checked after
// every firing, so spurious firings are harmless.
template <class Cond>
Task<void> wait_until(const Notification& notification, Cond cond) {
  if (cond()) co_return;
  auto registration = notification.register_waiter();
  while (!cond()) {
    auto fired = co_await registration.changed();
    if (!fired) panic("notification dropped while a task waited on it");
  }
}

class AsyncStopSignal {
 public:
  virtual ~AsyncStopSignal() = default;
  virtual bool is_stopped() const = 0;
  // Completes once the signal has stopped; the returned task owns what it needs.
  virtual Task<void> wait_stopped() const = 0;
};

}  // namespace varnok_framework
