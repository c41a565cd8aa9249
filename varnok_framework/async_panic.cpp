#include "varnok_framework/async_panic.h"

#include <fmt/format.h>

#include "varnok_framework/panic.h"

namespace varnok_framework {

JoinHandle<void> AsyncPanicSend::spawn_on(Runtime& runtime, std::string message) {
  const std::uint64_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  return runtime.spawn(send_and_panic(tx_, seq, std::move(message)));
}

Task<void> AsyncPanicSend::send_and_panic(Sender<std::string> tx, std::uint64_t seq,
                                          std::string message) {
  std::string text = fmt::format("async_panic_{}: {}", seq, message);
  auto sent = co_await tx.send(text);
  if (!sent) panic("async panic send failed: receiver gone");
  panic(std::move(text));
}

Task<void> AsyncPanicRecv::recv_and_panic() {
  auto message = co_await rx_.recv();
  if (!message) panic("async panic channel closed without a message");
  panic(fmt::format("async_panic received: {}", *message));
}

std::pair<AsyncPanicSend, AsyncPanicRecv> new_async_panic() {
  auto [tx, rx] = mpsc_bounded<std::string>(kAsyncPanicCapacity);
  return {AsyncPanicSend(std::move(tx)), AsyncPanicRecv(std::move(rx))};
}

}  // namespace varnok_framework
