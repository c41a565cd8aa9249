// Echo links shared by the benchmark programs: one message unanswered at a time over the TCP
// transport (to the TCP transport's two-process test peer in raw echo mode) and over the
// shared-memory transport (to a forked child), and the round-trip measurement they share with any
// other link (a plain socket, the whole stack), and the windowed bulk measurement.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "varnok_framework/bytes.h"

namespace varnok_bench {

using varnok_framework::Bytes;
using BenchClock = std::chrono::steady_clock;

// Round trips per second over `n` exchanges of `body`: `send(body)` then `recv()`, both true on
// success. Nothing on the first failure.
template <class Send, class Recv>
std::optional<double> round_trips_per_s(std::size_t n, const Bytes& body, Send&& send, Recv&& recv) {
  const auto t0 = BenchClock::now();
  for (std::size_t i = 0; i < n; ++i) {
    if (!send(body) || !recv()) return std::nullopt;
  }
  return n / std::chrono::duration<double>(BenchClock::now() - t0).count();
}

// Payload bytes per second one way over `n` messages of `body` with up to `window` unanswered: a
// sender thread keeps the window full while the calling thread takes the answers (one thread doing
// both would deadlock a blocking link once both socket buffers are full). `send(body)` and `recv()`
// are true on success; nothing on the first failure.
template <class Send, class Recv>
std::optional<double> windowed_bytes_per_s(std::size_t n, std::size_t window, const Bytes& body, Send&& send,
                                           Recv&& recv) {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t unanswered = 0;
  bool failed = false;
  const auto t0 = BenchClock::now();
  std::thread sender([&] {
    for (std::size_t i = 0; i < n; ++i) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return unanswered < window || failed; });
        if (failed) return;
        ++unanswered;
      }
      if (!send(body)) {
        std::lock_guard lock(mu);
        failed = true;
        return;
      }
    }
  });
  bool ok = true;
  for (std::size_t i = 0; i < n && ok; ++i) {
    ok = recv();
    std::lock_guard lock(mu);
    --unanswered;
    if (!ok) failed = true;
    cv.notify_one();
  }
  sender.join();
  if (!ok || failed) return std::nullopt;
  return double(body.size()) * n / std::chrono::duration<double>(BenchClock::now() - t0).count();
}

// Bytes 0..size-1 in a fixed pattern.
Bytes pattern(std::size_t size);

// This process as TCP transport node "a" (two reactor shards, event-driven unless `busy_poll`,
// the transport's default) linked to the peer program as node "b" with the same tuning, which
// echoes every message whole. The tuning is the process's for good: one mode per process. recv() gives the size of the
// next message back, or nothing after `kRecvLimit`.
class TcpTransportEcho {
 public:
  static constexpr auto kRecvLimit = std::chrono::seconds(30);
  // `peer_bin`: the TCP transport's test peer; its log goes under `work_dir`. Errors are texts.
  static std::expected<std::unique_ptr<TcpTransportEcho>, std::string> start(const std::string& peer_bin,
                                                                             const std::filesystem::path& work_dir,
                                                                             bool busy_poll = false);
  ~TcpTransportEcho();
  TcpTransportEcho(const TcpTransportEcho&) = delete;
  TcpTransportEcho& operator=(const TcpTransportEcho&) = delete;

  bool send(const Bytes& body);
  std::optional<std::size_t> recv();

 private:
  struct Impl;
  explicit TcpTransportEcho(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A shared-memory transport endpoint linked to a forked child endpoint that answers every message
// with at most `echo_max` of its bytes. Must be started before the process starts any thread; the
// child ends when the link is dropped. `in_child` (optional) runs in the child on a thread of its
// own beside the endpoint, for a baseline far end that must share the fork.
class ShmTransportEcho {
 public:
  static constexpr std::size_t kAll = static_cast<std::size_t>(-1);
  static std::expected<std::unique_ptr<ShmTransportEcho>, std::string> start(std::size_t echo_max = kAll,
                                                                             void (*in_child)(int) = nullptr,
                                                                             int in_child_arg = -1);
  ~ShmTransportEcho();
  ShmTransportEcho(const ShmTransportEcho&) = delete;
  ShmTransportEcho& operator=(const ShmTransportEcho&) = delete;

  bool send(const Bytes& body);
  // The size of the next message back, or nothing after `limit`.
  std::optional<std::size_t> recv(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  struct Impl;
  explicit ShmTransportEcho(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnok_bench
