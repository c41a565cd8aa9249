// Test helper: an io_context driven by two threads, and a blocking `run` of one coroutine on it
// with a bounded wait.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace varnok_framework::etcd::testing {

namespace asio = boost::asio;

class IoThreads {
 public:
  explicit IoThreads(int n = 2) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context::executor_type executor() { return ctx_.get_executor(); }

  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if constexpr (std::is_void_v<T>) {
      wait(asio::co_spawn(ctx_, std::move(task), asio::use_future), limit).get();
    } else {
      // co_spawn wants a default-constructible result.
      auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
      };
      return *wait(asio::co_spawn(ctx_, wrapped(std::move(task)), asio::use_future), limit).get();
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

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::vector<std::thread> threads_;
};

inline asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace varnok_framework::etcd::testing
