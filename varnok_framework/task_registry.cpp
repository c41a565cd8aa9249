#include "varnok_framework/task_registry.h"

#include <optional>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "varnok_framework/framework_log.h"
#include "varnok_framework/uuid_v4.h"

namespace varnok_framework {

namespace {

constexpr std::string_view kTarget = "varnok_framework_compiled::task_registry";

using TaskMap = std::unordered_map<std::string, JoinHandle<void>>;

void warn_failed(const std::string& name, const JoinError& error) {
  log(LogLevel::Warn, kTarget, "task_registry task {} ended with a failure: {}", name, error);
}

// Forgets the tasks that have ended; their failures are logged.
Task<void> sweep(TaskMap& tasks) {
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (!it->second.is_finished()) {
      ++it;
      continue;
    }
    auto outcome = co_await it->second.async_join();
    if (!outcome) warn_failed(it->first, outcome.error());
    it = tasks.erase(it);
  }
}

void on_register(TaskMap& tasks, RegistryMsg::Register reg) {
  // A handle already stored under the name is let go (its task runs on).
  tasks.insert_or_assign(std::move(reg.name), std::move(reg.handle));
}

Task<void> reaper(Receiver<RegistryMsg> rx, std::chrono::milliseconds interval) {
  using namespace asio::experimental::awaitable_operators;
  TaskMap tasks;
  std::optional<OneshotSender<RegistryAck>> ack;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick is immediate
  bool channel_open = true;
  bool stopping = false;

  while (!stopping) {
    timer.expires_at(next_tick);
    std::optional<RegistryMsg> msg;
    if (channel_open) {
      auto first = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
      if (first.index() == 0) {
        msg = std::get<0>(std::move(first));
        if (!msg) {
          channel_open = false;  // every handle is gone: ticks alone from now on
          continue;
        }
      }
    } else {
      co_await timer.async_wait(asio::use_awaitable);
    }

    if (!msg) {
      const auto now = std::chrono::steady_clock::now();
      next_tick = std::max(next_tick + interval, now);
      co_await sweep(tasks);
      continue;
    }
    if (auto* reg = std::get_if<RegistryMsg::Register>(&msg->value)) {
      on_register(tasks, std::move(*reg));
      continue;
    }
    ack = std::move(std::get<RegistryMsg::Stop>(msg->value).ack);
    stopping = true;
    // Take what is already queued, without waiting; a later Stop replaces the held sender,
    // which releases the earlier waiter.
    while (auto queued = rx.try_recv()) {
      if (auto* reg = std::get_if<RegistryMsg::Register>(&queued->value)) {
        on_register(tasks, std::move(*reg));
      } else {
        ack = std::move(std::get<RegistryMsg::Stop>(queued->value).ack);
      }
    }
  }

  log(LogLevel::Info, kTarget, "task_registry reaper stopping: joining remaining tasks: {}",
      tasks.size());
  for (auto& [name, handle] : tasks) {
    const auto start = std::chrono::steady_clock::now();
    log(LogLevel::Info, kTarget, "task_registry joining task: {}", name);
    auto outcome = co_await handle.async_join();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    log(LogLevel::Info, kTarget, "task_registry joined task: {} elapsed_ms={}", name,
        elapsed.count());
    if (!outcome) warn_failed(name, outcome.error());
  }
  log(LogLevel::Info, kTarget, "task_registry reaper stopped");
  if (ack) ack->send(RegistryAck{});
}

// An acknowledgement and a closed channel both end the wait.
Task<void> wait_ack(OneshotReceiver<RegistryAck> ack_rx) { (void)co_await ack_rx.recv(); }

}  // namespace

void TaskRegistryHandle::register_task(std::string name, JoinHandle<void> handle) const {
  name += '-';
  name += varnok_framework::new_uuid_v4_string();
  // A closed channel hands the message back; dropping it lets the task run on, unjoined.
  (void)tx_.send(RegistryMsg{RegistryMsg::Register{std::move(name), std::move(handle)}});
}

Task<void> TaskRegistryHandle::stop_and_join() const {
  auto [ack_tx, ack_rx] = oneshot<RegistryAck>();
  (void)tx_.send(RegistryMsg{RegistryMsg::Stop{std::move(ack_tx)}});
  return wait_ack(std::move(ack_rx));
}

TaskRegistryHandle TaskRegistry::start_background(std::chrono::milliseconds interval) {
  auto [tx, rx] = mpsc_unbounded<RegistryMsg>();
  spawn(reaper(std::move(rx), interval));  // its join handle is let go
  return TaskRegistryHandle(std::move(tx));
}

}  // namespace varnok_framework
