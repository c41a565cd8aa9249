// Sync-to-async bridge: a synchronous caller drives one async task to completion inside a runtime
// it names and blocks until it ends. Refused (Misuse) on a thread that belongs to a runtime unless
// that thread's bridge-allow count is raised (bridge_allow.h); refused (DriveFailedWithDetail) on a
// thread that drives a runtime's tasks, which must never block. Panics of the task come back as
// errors, never as exceptions.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "varnok_framework/runtime.h"
#include "varnok_util/bridge_allow.h"

namespace varnok_util {

class SyncAsyncError {
 public:
  struct DriveFailed {};
  struct Misuse {};
  struct DriveFailedWithDetail {
    std::string detail;
  };
  using Variant = std::variant<DriveFailed, Misuse, DriveFailedWithDetail>;

  template <class A>
    requires std::constructible_from<Variant, A&&>
  SyncAsyncError(A&& alternative)  // NOLINT: implicit from any alternative
      : v_(std::forward<A>(alternative)) {}
  const Variant& variant() const { return v_; }
  bool is_misuse() const { return std::holds_alternative<Misuse>(v_); }
  // The detail text of DriveFailedWithDetail, else nullptr.
  const std::string* detail_text() const {
    auto* d = std::get_if<DriveFailedWithDetail>(&v_);
    return d ? &d->detail : nullptr;
  }
  std::string to_string() const;

 private:
  Variant v_;
};

// Passes on a thread without a current runtime, or when the thread's bridge-allow count is raised.
std::expected<void, SyncAsyncError> ensure_sync_async_bridge_allowed();

// Whether the calling thread may block on a task: the bridge's refusal (Misuse) first, then that
// of a thread that drives a runtime's tasks (DriveFailedWithDetail).
std::expected<void, SyncAsyncError> check_may_block();

// Turns a caught failure into the bridge's error: text payloads (Panic, std::exception, a thrown
// string or literal) give DriveFailedWithDetail, anything else DriveFailed.
SyncAsyncError panic_payload_to_string(std::exception_ptr payload);

namespace detail {

// Non-empty when the calling thread is a worker thread driving a runtime's tasks: blocking it
// could starve the very task being waited for.
std::optional<std::string> refuse_blocking_here();

// Runs the task, turning any failure into the bridge's error inside the task, so that the
// runtime's join only ever reports its own refusal or cancellation.
template <class T>
varnok_framework::Task<std::expected<T, SyncAsyncError>> drive_bridged(
    varnok_framework::Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return std::expected<void, SyncAsyncError>{};
    } else {
      co_return co_await std::move(task);
    }
  } catch (...) {
    co_return std::unexpected(panic_payload_to_string(std::current_exception()));
  }
}

SyncAsyncError join_error_to_bridge_error(const varnok_framework::JoinError& error);

// Where a bridged task leaves its outcome; `done` is set when the task's frame ends, whichever
// way (finished, aborted, or destroyed with its runtime).
template <class T>
struct BridgeSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<T, SyncAsyncError>> outcome;
  bool done = false;
};

template <class T>
class BridgeSlotCloser {
 public:
  explicit BridgeSlotCloser(std::shared_ptr<BridgeSlot<T>> slot) : slot_(std::move(slot)) {}
  BridgeSlotCloser(const BridgeSlotCloser&) = delete;
  BridgeSlotCloser& operator=(const BridgeSlotCloser&) = delete;
  ~BridgeSlotCloser() {
    {
      std::lock_guard lock(slot_->mu);
      slot_->done = true;
    }
    slot_->cv.notify_all();
  }

 private:
  std::shared_ptr<BridgeSlot<T>> slot_;
};

template <class T>
varnok_framework::Task<void> drive_into_slot(varnok_framework::Task<T> task, std::shared_ptr<BridgeSlot<T>> slot) {
  BridgeSlotCloser<T> closer(slot);
  auto outcome = co_await drive_bridged<T>(std::move(task));
  std::lock_guard lock(slot->mu);
  slot->outcome.emplace(std::move(outcome));
}

// The bridge's checks and outcome around `run`, which drives the bridged task and joins it.
template <class T, class Run>
std::expected<T, SyncAsyncError> bridge_with(varnok_framework::Task<T> task, Run run) {
  if (auto may = check_may_block(); !may) return std::unexpected(std::move(may.error()));
  auto joined = run(drive_bridged<T>(std::move(task)));
  if (!joined) return std::unexpected(join_error_to_bridge_error(joined.error()));
  return std::move(*joined);
}

}  // namespace detail

// Drives `task` to completion on `runtime` and blocks the calling thread until it ends. On a
// refusal the task is destroyed unstarted.
template <class T>
std::expected<T, SyncAsyncError> block_on_sync_async_bridge(varnok_framework::Runtime& runtime,
                                                            varnok_framework::Task<T> task) {
  return detail::bridge_with<T>(std::move(task), [&](auto bridged) { return runtime.block_on(std::move(bridged)); });
}

// The same, with every step of `task` run on the calling thread (Runtime::block_on_inline): for
// short calls whose awaits are completed by other threads, with no hand-off to a worker and back.
template <class T>
std::expected<T, SyncAsyncError> block_on_sync_async_bridge_inline(varnok_framework::Runtime& runtime,
                                                                   varnok_framework::Task<T> task) {
  return detail::bridge_with<T>(std::move(task),
                                [&](auto bridged) { return runtime.block_on_inline(std::move(bridged)); });
}

// The same as block_on_sync_async_bridge, but every `period` the calling thread asks `interrupted()`; when it answers true the
// task is aborted and waited out (it stops at its next await, so nothing it borrowed is used once
// this returns) and the result is nullopt.
template <class T, class F>
std::optional<std::expected<T, SyncAsyncError>> block_on_sync_async_bridge_interruptible(
    varnok_framework::Runtime& runtime, varnok_framework::Task<T> task, std::chrono::milliseconds period,
    F&& interrupted) {
  if (auto may = check_may_block(); !may) return std::unexpected(std::move(may.error()));
  auto slot = std::make_shared<detail::BridgeSlot<T>>();
  auto handle = runtime.spawn(detail::drive_into_slot<T>(std::move(task), slot));
  std::unique_lock lock(slot->mu);
  while (!slot->cv.wait_for(lock, period, [&] { return slot->done; })) {
    lock.unlock();
    if (interrupted()) {
      handle.abort();
      lock.lock();
      slot->cv.wait(lock, [&] { return slot->done; });
      return std::nullopt;
    }
    lock.lock();
  }
  if (!slot->outcome) {
    return std::unexpected(SyncAsyncError(SyncAsyncError::DriveFailedWithDetail{"task was cancelled"}));
  }
  return std::move(*slot->outcome);
}

// Async code's way to run blocking work that may itself bridge: runs f through spawn_blocking and
// yields its result or the join error. Dropping the awaiting task detaches the closure, which runs
// to its end.
template <class F>
auto spawn_blocking_allow_sync_async_bridge(F f)
    -> varnok_framework::Task<std::expected<std::invoke_result_t<F&>, varnok_framework::JoinError>> {
  auto handle = varnok_util::spawn_blocking(std::move(f));
  co_return co_await handle.async_join();
}

}  // namespace varnok_util

template <>
struct fmt::formatter<varnok_util::SyncAsyncError> : fmt::formatter<std::string_view> {
  auto format(const varnok_util::SyncAsyncError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
