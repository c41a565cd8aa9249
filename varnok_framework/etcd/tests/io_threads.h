// Test helper: an io_context driven by two threads, and a blocking `run` of one coroutine on it
// with a bounded wait.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/poll.h"

namespace varnok_framework::etcd::testing {

namespace asio = boost::asio;

class IoThreads {
 public:
  explicit IoThreads(int n = 2) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  // Lets the completions still owed to this context arrive first (a client may outlive it, and
  // its calls hold work on it until then), within a bound.
  ~IoThreads() {
    work_.reset();
    (void)varnok_testing::eventually([this] { return ctx_.stopped(); });
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  // Each coroutine on a strand of its own: a call's completion and the cancellation of its wait
  // must not run at the same time.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if constexpr (std::is_void_v<T>) {
      wait(asio::co_spawn(asio::make_strand(ctx_), std::move(task), asio::use_future), limit).get();
    } else {
      // co_spawn wants a default-constructible result.
      auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
      };
      return *wait(asio::co_spawn(asio::make_strand(ctx_), wrapped(std::move(task)), asio::use_future), limit)
                  .get();
    }
  }

 private:
  template <class F>
  static F wait(F fut, std::chrono::seconds limit) {
    if (fut.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("test coroutine did not finish in time");
    }
    return fut;
  }

  // Kept for the life of the process: a client's completion-queue thread may still be inside
  // its last post to the context (waking a worker) after the handler ran, and nothing tells when
  // it has left.
  static asio::io_context& kept_context() {
    static auto* kept = new std::vector<std::unique_ptr<asio::io_context>>;
    static std::mutex mu;
    std::lock_guard lock(mu);
    return *kept->emplace_back(std::make_unique<asio::io_context>());
  }

  asio::io_context& ctx_ = kept_context();
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::vector<std::thread> threads_;
};

inline asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace varnok_framework::etcd::testing
