// Async panic channel: a module that meets a state it cannot go on from raises an async panic;
// the message reaches the framework's owner, whose wait ends with a panic of its own. One bounded
// channel (1000 messages) per framework; each raise is one short task that queues its numbered
// message and then panics, so its join handle always holds the panic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"

namespace varnok_framework {

class AsyncPanicSend {
 public:
  explicit AsyncPanicSend(Sender<std::string> tx) : tx_(std::move(tx)) {}
  AsyncPanicSend(AsyncPanicSend&& other) noexcept
      : tx_(std::move(other.tx_)), next_seq_(other.next_seq_.load(std::memory_order_relaxed)) {}
  AsyncPanicSend(const AsyncPanicSend&) = delete;
  AsyncPanicSend& operator=(const AsyncPanicSend&) = delete;

  // Starts a task on `runtime` that queues "async_panic_<n>: <message>" and then panics with it
  // (or panics at once when the receiving side is gone).
  JoinHandle<void> spawn_on(Runtime& runtime, std::string message);

  static Task<void> send_and_panic(Sender<std::string> tx, std::uint64_t seq, std::string message);

 private:
  Sender<std::string> tx_;
  std::atomic<std::uint64_t> next_seq_{0};
};

class AsyncPanicRecv {
 public:
  explicit AsyncPanicRecv(Receiver<std::string> rx) : rx_(std::move(rx)) {}

  // Waits for the next message and panics with "async_panic received: <message>"; panics with a
  // generic text when every sender is gone. Never completes normally.
  Task<void> recv_and_panic();

 private:
  Receiver<std::string> rx_;
};

inline constexpr std::size_t kAsyncPanicCapacity = 1000;

std::pair<AsyncPanicSend, AsyncPanicRecv> new_async_panic();

}  // namespace varnok_framework
