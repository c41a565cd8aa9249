// BusyPollerPool: a small process-wide set of OS threads that poll daemons (the fast-path inbound
// poll and the backend's background work) without the async runtime's scheduling delay. A worker
// spins while its daemons make progress and, shortly after the last progress, sleeps 5 ms per
// pass, so an engine without transfers costs no core; a worker without daemons parks until one
// arrives. Created on first use, lives until the process exits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace communication_core::transfer_engine {

enum class PollResult : std::uint8_t { Idle = 0, Progress = 1, Finished = 2 };

// One poll of a daemon; it receives the worker's instant of last activity.
using PollDaemonFn = std::function<PollResult(std::chrono::steady_clock::time_point last_activity)>;

// How long a worker keeps spinning after the last activity, and how long it then sleeps per pass.
inline constexpr std::chrono::milliseconds kBusyPollSpinWindow{2};
inline constexpr std::chrono::milliseconds kBusyPollIdleSleep{5};
inline constexpr std::size_t kDefaultBusyPollerWorkers = 2;
inline constexpr std::size_t kMaxBusyPollerWorkers = 16;

// The worker count for a VARNOK_TRANSFER_BUSY_POLLER_WORKERS value: an unsigned decimal ("+"
// allowed) clamped to 1..16; the default when absent or not a number.
std::size_t busy_poller_worker_count(std::optional<std::string_view> env_value);

// The idle rule a daemon applies before it reports Idle: sleep when the worker's last activity is
// older than the spin window.
void busy_poll_idle_sleep(std::chrono::steady_clock::time_point last_activity);

class BusyPollerPool {
 public:
  // The process-wide pool, started on the first call with the worker count that
  // VARNOK_TRANSFER_BUSY_POLLER_WORKERS gave when the library was loaded.
  static BusyPollerPool& global();

  explicit BusyPollerPool(std::size_t workers);
  BusyPollerPool(const BusyPollerPool&) = delete;
  BusyPollerPool& operator=(const BusyPollerPool&) = delete;

  // Hands the daemon to the next worker in rotation; never blocks.
  void submit_daemon_fn(PollDaemonFn daemon);

 private:
  struct Queue;
  static void run_worker(std::shared_ptr<Queue> queue);
  std::vector<std::shared_ptr<Queue>> queues_;
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace communication_core::transfer_engine
