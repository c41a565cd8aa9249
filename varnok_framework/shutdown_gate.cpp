#include "varnok_framework/shutdown_gate.h"

#include <atomic>

#include "varnok_framework/panic.h"

namespace varnok_framework {

namespace detail {
struct GateState {
  varnok_framework::Notification stop;
  varnok_framework::Notification quiescence;
  std::atomic<std::size_t> active{0};
  std::atomic<bool> accepting{true};

  void release_unit() {
    const auto old = active.fetch_sub(1, std::memory_order_acq_rel);
    if (old == 1) quiescence.notify_waiters();
    if (old == 0) panic("ShutdownGate active guard count underflow");
  }
};
}  // namespace detail

namespace {

Task<void> wait_stopped_impl(std::shared_ptr<detail::GateState> state) {
  co_await varnok_framework::wait_until(
      state->stop, [&state] { return !state->accepting.load(std::memory_order_acquire); });
}

Task<void> wait_quiescent_impl(std::shared_ptr<detail::GateState> state) {
  co_await varnok_framework::wait_until(
      state->quiescence, [&state] { return state->active.load(std::memory_order_acquire) == 0; });
}

}  // namespace

ShutdownGuard& ShutdownGuard::operator=(ShutdownGuard&& other) noexcept {
  if (this != &other) {
    if (state_) state_->release_unit();
    state_ = std::move(other.state_);
  }
  return *this;
}

ShutdownGuard::~ShutdownGuard() {
  if (state_) state_->release_unit();
}

ShutdownGate::ShutdownGate() : state_(std::make_shared<detail::GateState>()) {}

bool ShutdownGate::is_accepting() const {
  return state_->accepting.load(std::memory_order_acquire);
}

std::optional<ShutdownGuard> ShutdownGate::try_guard() const {
  if (!state_->accepting.load(std::memory_order_acquire)) return std::nullopt;
  // Count first, then re-read: once stop_admission has returned and active was seen at 0, no
  // attempt can slip through.
  state_->active.fetch_add(1, std::memory_order_acq_rel);
  if (state_->accepting.load(std::memory_order_acquire)) return ShutdownGuard(state_);
  state_->release_unit();
  return std::nullopt;
}

std::optional<ShutdownGuard> ShutdownGate::try_guard_while_running(
    const ShutdownPoller& poller) const {
  if (!poller.is_running()) return std::nullopt;
  auto guard = try_guard();
  if (!guard) return std::nullopt;
  if (poller.is_running()) return guard;
  return std::nullopt;  // the guard ends here, releasing its unit
}

void ShutdownGate::stop_admission() const {
  if (state_->accepting.exchange(false, std::memory_order_acq_rel)) state_->stop.notify_waiters();
}

Task<void> ShutdownGate::wait_stopped() const { return wait_stopped_impl(state_); }

Task<void> ShutdownGate::wait_for_quiescence() const { return wait_quiescent_impl(state_); }

std::size_t ShutdownGate::active() const { return state_->active.load(std::memory_order_acquire); }

}  // namespace varnok_framework
