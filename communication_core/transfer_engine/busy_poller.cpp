#include "communication_core/transfer_engine/busy_poller.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace communication_core::transfer_engine {

namespace {
using Clock = std::chrono::steady_clock;

bool idle_since(Clock::time_point last_activity, Clock::time_point now) {
  return now - last_activity >= kBusyPollSpinWindow;
}
}  // namespace

struct alignas(128) BusyPollerPool::Queue {
  std::mutex mu;
  std::vector<PollDaemonFn> pending;  // under mu
  std::condition_variable arrived;
  std::atomic<bool> has_pending{false};

  // What was submitted; waits for a submission when `wait` (a worker without daemons parks).
  std::vector<PollDaemonFn> take(bool wait) {
    std::unique_lock lock(mu);
    if (wait) arrived.wait(lock, [&] { return !pending.empty(); });
    has_pending.store(false, std::memory_order_relaxed);
    return std::exchange(pending, {});
  }
};

std::size_t busy_poller_worker_count(std::optional<std::string_view> env_value) {
  if (!env_value) return kDefaultBusyPollerWorkers;
  std::string_view text = *env_value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return kDefaultBusyPollerWorkers;
  }
  if (ec == std::errc::result_out_of_range) return kMaxBusyPollerWorkers;
  return std::clamp<std::uint64_t>(value, 1, kMaxBusyPollerWorkers);
}

void busy_poll_idle_sleep(Clock::time_point last_activity) {
  if (idle_since(last_activity, Clock::now())) std::this_thread::sleep_for(kBusyPollIdleSleep);
}

namespace {
// Read when the library is loaded, before it starts any thread of its own.
const std::size_t g_configured_workers = [] {
  const char* env = std::getenv("VARNOK_TRANSFER_BUSY_POLLER_WORKERS");
  return busy_poller_worker_count(env ? std::optional<std::string_view>(env) : std::nullopt);
}();
}  // namespace

BusyPollerPool& BusyPollerPool::global() {
  static auto* pool = new BusyPollerPool(g_configured_workers);  // lives until the process ends
  return *pool;
}

BusyPollerPool::BusyPollerPool(std::size_t workers) {
  queues_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    auto queue = std::make_shared<Queue>();
    queues_.push_back(queue);
    std::thread(run_worker, std::move(queue)).detach();
  }
}

void BusyPollerPool::submit_daemon_fn(PollDaemonFn daemon) {
  auto& queue = *queues_[next_.fetch_add(1, std::memory_order_relaxed) % queues_.size()];
  {
    std::lock_guard lock(queue.mu);
    queue.pending.push_back(std::move(daemon));
    queue.has_pending.store(true, std::memory_order_release);
  }
  queue.arrived.notify_one();
}

void BusyPollerPool::run_worker(std::shared_ptr<Queue> queue) {
  std::vector<PollDaemonFn> daemons;
  auto last_activity = Clock::now();
  for (;;) {
    bool active = false;
    if (daemons.empty() || queue->has_pending.load(std::memory_order_acquire)) {
      auto arrived = queue->take(daemons.empty());
      active = !arrived.empty();
      for (auto& d : arrived) daemons.push_back(std::move(d));
    }
    for (std::size_t i = 0; i < daemons.size();) {
      const PollResult result = daemons[i](last_activity);
      if (result == PollResult::Progress) active = true;
      if (result == PollResult::Finished) {
        daemons[i] = std::move(daemons.back());
        daemons.pop_back();
        continue;
      }
      ++i;
    }
    const auto now = Clock::now();
    if (active) {
      last_activity = now;
    } else if (idle_since(last_activity, now)) {
      std::this_thread::sleep_for(kBusyPollIdleSleep);
    }
  }
}

}  // namespace communication_core::transfer_engine
