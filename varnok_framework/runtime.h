// Runtime: an io_context driven by N named worker threads plus a growable pool of blocking
// threads, with a thread-local "current runtime". Tasks are C++20 coroutines (Task<T>) started
// with spawn(), each on its own strand; spawn returns a JoinHandle that can be awaited, joined
// blockingly off runtime threads, or aborted. Dropping a JoinHandle detaches the task.
//
// With two workers or more, the first spins within an adaptive window (SpinWindow) for tasks
// spawned and wakes posted from other threads before it blocks like the others: a task handed
// over from a transport thread then starts without waiting for a parked worker to wake.
//
// A Panic (or any other exception) escaping a task ends that task only and is reported through
// its join handle as JoinError{Panicked, message}; a task ended by abort() or by the runtime's
// shutdown reports JoinError{Cancelled}.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "varnok_framework/display.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/task.h"
#include "varnok_framework/wait_list.h"

namespace varnok_framework {

struct JoinError {
  enum class Kind { Cancelled, Panicked, Refused };
  Kind kind;
  std::string message;

  bool is_cancelled() const noexcept { return kind == Kind::Cancelled; }
  bool is_panic() const noexcept { return kind == Kind::Panicked; }
  // The display text ("task was cancelled", "task panicked: <message>", ...).
  std::string to_string() const;
};

class Runtime;
template <class T>
class JoinHandle;

namespace detail {

// What a JoinHandle shares with its running task.
class JoinStateBase : public std::enable_shared_from_this<JoinStateBase> {
 public:
  virtual ~JoinStateBase() = default;

  // Records `error` as the outcome unless one is already recorded, then publishes.
  void fail(JoinError error);
  // Publishes the recorded outcome (the task's value, or an error) and wakes every joiner.
  void publish();
  void fail_from_exception(std::exception_ptr e);
  void abort();
  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  bool abort_requested() const noexcept { return abort_requested_.load(std::memory_order_acquire); }
  // Waits until published; refused on a runtime thread unless `unchecked`.
  std::expected<void, JoinError> wait_blocking(bool unchecked);
  Task<void> wait_async();

  // The io_context of the runtime the task was spawned on, kept alive while the strand and the
  // signal's installed handler below refer to it: a handle may outlive its runtime.
  std::shared_ptr<void> context;
  // The strand the task runs on (empty for blocking-pool tasks) and its abort signal.
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  // Set on the strand when the task's completion ran; emits after that are skipped.
  std::atomic<bool> completed{false};

 protected:
  // Under mu_: whether an outcome is recorded; record an error.
  virtual bool has_outcome() const = 0;
  virtual void set_error(JoinError error) = 0;

  std::mutex mu_;

 private:
  friend struct JoinWaitNode;
  detail::WaitList joiners_{mu_};
  std::condition_variable cv_;
  bool published_ = false;
  std::atomic<bool> finished_{false};
  std::atomic<bool> abort_requested_{false};
};

template <class T>
class JoinState final : public JoinStateBase {
 public:
  using Outcome = std::expected<T, JoinError>;

  template <class... A>
  void set_value(A&&... a) {
    std::lock_guard lock(mu_);
    if (!outcome_) outcome_.emplace(std::in_place, std::forward<A>(a)...);
  }
  Outcome take() {
    std::lock_guard lock(mu_);
    if (taken_) panic("JoinHandle: the task's outcome was already taken");
    taken_ = true;
    return std::move(*outcome_);
  }

 private:
  bool has_outcome() const override { return outcome_.has_value(); }
  void set_error(JoinError error) override {
    if (!outcome_) outcome_.emplace(std::unexpected(std::move(error)));
  }

  std::optional<Outcome> outcome_;
  bool taken_ = false;
};

template <class T>
Task<void> run_into(std::shared_ptr<JoinState<T>> state, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->set_value();
  } else {
    state->set_value(co_await std::move(task));
  }
}

// Runs a blocking closure once; a job dropped unrun (runtime shut down) reports Cancelled.
template <class R, class F>
class BlockingJob {
 public:
  BlockingJob(std::shared_ptr<JoinState<R>> state, F f)
      : state_(std::move(state)), f_(std::move(f)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (state_) state_->fail(JoinError{JoinError::Kind::Cancelled, "runtime shut down"});
  }
  void operator()() {
    auto state = std::move(state_);
    if (state->abort_requested()) {
      state->fail(JoinError{JoinError::Kind::Cancelled, "task was aborted"});
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        f_();
        state->set_value();
      } else {
        state->set_value(f_());
      }
      state->publish();
    } catch (...) {
      state->fail_from_exception(std::current_exception());
    }
  }

 private:
  std::shared_ptr<JoinState<R>> state_;
  F f_;
};

Task<bool> finishes_within(std::chrono::nanoseconds limit, Task<void> task);

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

}  // namespace detail

// The handle of a spawned task. Move-only; dropping it detaches the task.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  bool valid() const noexcept { return state_ != nullptr; }
  // Cancels the task at its next await (a blocking-pool task only if it has not started).
  void abort() { state_->abort(); }
  bool is_finished() const noexcept { return state_->finished(); }

  // The outcome can be taken once (join, async_join or Runtime::block_on); taking it again
  // panics. A refused join takes nothing.

  // Waits for the task's outcome. Cancelling the wait leaves the task running.
  Task<std::expected<T, JoinError>> async_join() {
    auto state = state_;
    co_await state->wait_async();
    co_return state->take();
  }
  // Blocks the calling thread; refused on a thread that belongs to a runtime.
  std::expected<T, JoinError> join() {
    if (auto r = state_->wait_blocking(false); !r) return std::unexpected(std::move(r).error());
    return state_->take();
  }

 private:
  friend class Runtime;
  std::expected<T, JoinError> join_unchecked() {
    (void)state_->wait_blocking(true);
    return state_->take();
  }

  std::shared_ptr<detail::JoinState<T>> state_;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  struct Options {
    std::string name;
    size_t worker_threads = 0;  // 0: one per hardware thread
    size_t max_blocking_threads = 512;
  };

  // Makes the thread it lives on belong to the runtime until destroyed.
  class EnterGuard {
   public:
    explicit EnterGuard(Runtime* rt) noexcept;
    ~EnterGuard();
    EnterGuard(const EnterGuard&) = delete;
    EnterGuard& operator=(const EnterGuard&) = delete;

   private:
    Runtime* previous_;
  };

  static std::shared_ptr<Runtime> create(Options options);
  // Shuts down; like shutdown(), never on one of the runtime's own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context's executor. Work racing operations with `||` should run on a strand, as
  // spawn() does.
  asio::any_io_executor executor() const;
  size_t num_workers() const noexcept;
  const std::string& name() const noexcept;

  // The runtime the calling thread belongs to (worker, blocking-pool thread, or a thread inside
  // enter()), or nullptr.
  static Runtime* current() noexcept;
  EnterGuard enter() { return EnterGuard(this); }

  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    auto state = std::make_shared<detail::JoinState<T>>();
    launch(state, detail::run_into<T>(state, std::move(task)));
    return JoinHandle<T>(std::move(state));
  }

  template <class F>
  auto spawn_blocking(F f) -> JoinHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::JoinState<R>>();
    submit_blocking(detail::BlockingJob<R, F>(state, std::move(f)));
    return JoinHandle<R>(std::move(state));
  }

  // Runs `task` on this runtime and blocks the calling thread until it ends, without the
  // runtime-thread refusal of JoinHandle::join(); for the sync-to-async bridge, which makes
  // that decision itself.
  template <class T>
  std::expected<T, JoinError> block_on(Task<T> task) {
    return spawn(std::move(task)).join_unchecked();
  }

  // Runs `task` on the calling thread and blocks it until the task ends: every step of the task
  // runs here, inside this runtime (Runtime::current()), and a wake from another thread resumes it
  // here, after a spin of up to 200 us that adapts to how soon the wakes come, with no hand-off
  // to a worker and back. Meant for short calls whose awaits are completed by other threads.
  // Timers and I/O objects made on the task's executor live on this runtime's context, but their
  // completions come back to this thread, so nothing the task starts on its own executor may
  // outlive it. The runtime's shutdown cancels it like any task.
  template <class T>
  std::expected<T, JoinError> block_on_inline(Task<T> task) {
    auto state = std::make_shared<detail::JoinState<T>>();
    run_inline(state, detail::run_into<T>(state, std::move(task)));
    return state->take();
  }

  // Aborts the tasks still running, stops the workers and joins every thread. Idempotent; must
  // not be called from one of the runtime's own threads. Queued blocking jobs that have not
  // started are dropped (Cancelled); running ones are waited for.
  void shutdown();

 private:
  struct Impl;
  explicit Runtime(Options options);
  void launch(std::shared_ptr<detail::JoinStateBase> state, Task<void> body);
  // Registers the task, unless the runtime is shut down (the state then reports Cancelled).
  bool register_task(detail::JoinStateBase& state);
  void run_inline(std::shared_ptr<detail::JoinStateBase> state, Task<void> body);
  void submit_blocking(std::move_only_function<void()> job);

  std::unique_ptr<Impl> impl_;
};

// Spawns on the current runtime; panics when the calling thread belongs to none.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) panic("spawn called outside of a runtime");
  return rt->spawn(std::move(task));
}

template <class F>
auto spawn_blocking(F f) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) panic("spawn_blocking called outside of a runtime");
  return rt->spawn_blocking(std::move(f));
}

Task<void> sleep_for(std::chrono::nanoseconds duration);

// The task's result, or nullopt when `limit` elapsed first (the task is then cancelled).
template <class T>
Task<std::optional<T>> timeout(std::chrono::nanoseconds limit, Task<T> task) {
  std::optional<T> out;
  const bool finished =
      co_await detail::finishes_within(limit, detail::store_into(std::move(task), &out));
  if (!finished) out.reset();
  co_return out;
}

// For a Task<void>: std::monostate when it finished in time.
Task<std::optional<std::monostate>> timeout(std::chrono::nanoseconds limit, Task<void> task);

}  // namespace varnok_framework

template <>
struct fmt::formatter<varnok_framework::JoinError> : varnok_framework::DisplayFormatter {
  auto format(const varnok_framework::JoinError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.to_string());
  }
};
