#include "varnok_framework/shutdown.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "varnok_framework/framework_log.h"
#include "varnok_framework/notify_state.h"

namespace varnok_framework {

namespace detail {
struct ShutdownState {
  varnok_framework::Notification notification;
  std::condition_variable cv;
  std::atomic<bool> running{true};
  std::mutex lock;

  std::uintptr_t id() const { return reinterpret_cast<std::uintptr_t>(this); }
};
}  // namespace detail

namespace {

constexpr std::string_view kTarget = "varnok_framework_compiled::shutdown";

Task<void> wait_stopped_impl(std::shared_ptr<detail::ShutdownState> state) {
  co_await varnok_framework::wait_until(state->notification, [&state] {
    return !state->running.load(std::memory_order_acquire);
  });
}

}  // namespace

ShutdownPoller::ShutdownPoller() : state_(std::make_shared<detail::ShutdownState>()) {
  log(LogLevel::Debug, kTarget, "ShutdownPoller created with running=true, shutdown_ptr={:x}",
      state_->id());
}

bool ShutdownPoller::is_running() const {
  if (state_->running.load(std::memory_order_acquire)) return true;
  log(LogLevel::Info, kTarget,
      "ShutdownPoller: detected running=false, system shutting down, shutdown_ptr={:x}",
      state_->id());
  return false;
}

void ShutdownPoller::shutdown() const {
  std::lock_guard lock(state_->lock);
  if (!state_->running.exchange(false, std::memory_order_acq_rel)) return;
  log(LogLevel::Info, kTarget,
      "ShutdownPoller: setting running to false, system shutting down, shutdown_ptr={:x}",
      state_->id());
  state_->notification.notify_waiters();
  state_->cv.notify_all();
}

Task<void> ShutdownPoller::wait_stopped() const { return wait_stopped_impl(state_); }

Task<void> ShutdownWaiter::wait() const { return wait_stopped_impl(state_); }

void ShutdownWaiter::wait_sync() const {
  std::unique_lock lock(state_->lock);
  state_->cv.wait(lock, [this] { return !state_->running.load(std::memory_order_acquire); });
}

}  // namespace varnok_framework
