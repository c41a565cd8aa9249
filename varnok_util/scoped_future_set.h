// ScopedFutureSet: one task runs a changing group of async operations concurrently and takes
// their outputs in completion order. Operations start at the owner's next `next()` and run on the
// owner's own executor (a strand for tasks of a Runtime), so they interleave with the owner but
// never run in parallel with it or with each other. Destroying the set cancels the unfinished
// operations at their current wait; an operation must not touch the owner's scope once it has
// been cancelled; `cancel_and_wait` cancels them and waits until each has ended.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "varnok_framework/runtime.h"
#include "varnok_framework/sync.h"

namespace varnok_util::scoped_future_set {

template <class T>
class ScopedFutureSet {
 public:
  ScopedFutureSet() : state_(std::make_shared<State>()) {}
  ScopedFutureSet(const ScopedFutureSet&) = delete;
  ScopedFutureSet& operator=(const ScopedFutureSet&) = delete;
  ~ScopedFutureSet() { cancel_all(); }

  void push(varnok_framework::Task<T> op) { pending_.push_back(std::move(op)); }

  // Operations pushed and not yet returned.
  std::size_t size() const {
    std::lock_guard lock(state_->lock);
    return pending_.size() + state_->running + state_->done.size();
  }
  bool empty() const { return size() == 0; }

  // Cancels every unfinished operation at its current wait and completes once all of them have
  // ended; their outputs, and operations pushed but not started, are dropped. For an owner that
  // must know nothing it started is still running before it goes on.
  varnok_framework::Task<void> cancel_and_wait() {
    pending_.clear();
    cancel_all();
    for (;;) {
      {
        std::lock_guard lock(state_->lock);
        state_->done.clear();
        if (state_->running == 0) co_return;
      }
      co_await state_->wake.notified();
    }
  }

  // The next output in completion order; nullopt at once when the set is empty. An operation
  // that threw rethrows here.
  varnok_framework::Task<std::optional<T>> next() {
    auto executor = co_await varnok_framework::asio::this_coro::executor;
    start_pending(executor);
    std::optional<Outcome> outcome;
    bool exhausted = false;
    while (!outcome && !exhausted) {
      {
        std::lock_guard lock(state_->lock);
        std::erase_if(state_->signals, [](const auto& kv) { return kv.second.completed; });
        if (!state_->done.empty()) {
          outcome.emplace(std::move(state_->done.front()));
          state_->done.pop_front();
        } else {
          exhausted = state_->running == 0;
        }
      }
      // A completion between the check and this wait leaves a stored permit.
      if (!outcome && !exhausted) co_await state_->wake.notified();
    }
    if (!outcome) co_return std::nullopt;
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::move(outcome->value);
  }

 private:
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
  };
  struct Tracked {
    varnok_framework::asio::cancellation_signal signal;
    bool completed = false;
  };
  struct State {
    mutable std::mutex lock;
    std::size_t running = 0;
    std::deque<Outcome> done;
    // Signals outlive their operation until its completion handler has run.
    std::map<std::uint64_t, Tracked> signals;
    std::uint64_t next_id = 0;
    varnok_framework::Notify wake;
  };

  static varnok_framework::Task<void> run_one(varnok_framework::Task<T> op,
                                              std::shared_ptr<State> state) {
    Outcome outcome;
    try {
      outcome.value.emplace(co_await std::move(op));
    } catch (...) {
      outcome.error = std::current_exception();
    }
    {
      std::lock_guard lock(state->lock);
      --state->running;
      state->done.push_back(std::move(outcome));
    }
    state->wake.notify_one();
  }

  template <class Executor>
  void start_pending(const Executor& executor) {
    for (auto& op : pending_) {
      std::uint64_t id;
      varnok_framework::asio::cancellation_slot slot;
      {
        std::lock_guard lock(state_->lock);
        id = state_->next_id++;
        ++state_->running;
        slot = state_->signals[id].signal.slot();
      }
      varnok_framework::asio::co_spawn(
          executor, run_one(std::move(op), state_),
          varnok_framework::asio::bind_cancellation_slot(
              slot, [state = state_, id](std::exception_ptr) {
                std::lock_guard lock(state->lock);
                state->signals[id].completed = true;
              }));
    }
    pending_.clear();
  }

  void cancel_all() {
    std::vector<varnok_framework::asio::cancellation_signal*> live;
    {
      std::lock_guard lock(state_->lock);
      for (auto& [id, tracked] : state_->signals) {
        if (!tracked.completed) live.push_back(&tracked.signal);
      }
      // Outputs not yet taken are never delivered.
      state_->done.clear();
    }
    for (auto* signal : live) signal->emit(varnok_framework::asio::cancellation_type::terminal);
  }

  std::shared_ptr<State> state_;
  std::vector<varnok_framework::Task<T>> pending_;
};

}  // namespace varnok_util::scoped_future_set
