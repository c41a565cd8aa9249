// Shutdown gate: admission control of one service. While the gate accepts, each operation holds a
// `ShutdownGuard`; at shutdown the owner stops admission (new guards are refused) and waits for
// quiescence (no guard left). Lock-free on the admission path.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "varnok_framework/runtime.h"
#include "varnok_framework/shutdown.h"
#include "varnok_framework/notify_state.h"

namespace varnok_framework {

namespace detail {
struct GateState;
}

// Proof of one admitted operation; ending it releases its unit of the gate's active count.
class ShutdownGuard {
 public:
  ShutdownGuard(ShutdownGuard&& other) noexcept = default;
  ShutdownGuard& operator=(ShutdownGuard&& other) noexcept;
  ShutdownGuard(const ShutdownGuard&) = delete;
  ShutdownGuard& operator=(const ShutdownGuard&) = delete;
  ~ShutdownGuard();

 private:
  friend class ShutdownGate;
  explicit ShutdownGuard(std::shared_ptr<detail::GateState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::GateState> state_;
};

// A handle; copies share one gate.
class ShutdownGate : public varnok_framework::AsyncStopSignal {
 public:
  ShutdownGate();

  bool is_accepting() const;
  std::optional<ShutdownGuard> try_guard() const;
  // A guard only while the gate accepts and the poller runs (asked before and after admission).
  std::optional<ShutdownGuard> try_guard_while_running(const ShutdownPoller& poller) const;
  // Refuses new guards from now on; the first call wakes the stop waiters.
  void stop_admission() const;
  // Completes once admission has stopped.
  Task<void> wait_stopped() const override;
  // Completes once no guard is alive (whether or not admission has stopped).
  Task<void> wait_for_quiescence() const;
  // Admitted operations still running (plus admission attempts in progress).
  std::size_t active() const;

  bool is_stopped() const override { return !is_accepting(); }

 private:
  std::shared_ptr<detail::GateState> state_;
};

}  // namespace varnok_framework
