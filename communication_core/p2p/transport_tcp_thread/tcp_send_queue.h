// The send queue of one TCP lane connection: senders on any thread push triplets without taking a
// lock; the lane's reactor pops them. Items share the message's byte parts, never copy them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "varnok_framework/bytes.h"

namespace communication_core::p2p::tcp {

using TcpClock = std::chrono::steady_clock;

// One triplet waiting to be written.
struct TcpSendItem {
  std::vector<varnok_framework::Bytes> parts;
  uint64_t total_len = 0;  // sum of the parts' sizes
  TcpClock::time_point enqueued_at;
};

class TcpSendQueue {
 public:
  static std::shared_ptr<TcpSendQueue> create() { return std::make_shared<TcpSendQueue>(); }

  TcpSendQueue();
  ~TcpSendQueue();
  TcpSendQueue(const TcpSendQueue&) = delete;
  TcpSendQueue& operator=(const TcpSendQueue&) = delete;

  // Counts the item in `len` and appends it; false (the item dropped) once the queue is
  // closed. A push racing with `close_and_drain` may land after the drain; such an item goes with
  // the queue.
  bool push(TcpSendItem item);

  // Oldest item, or nullopt when none is (fully) linked yet. Consumers are serialised by a small
  // lock that producers never take.
  std::optional<TcpSendItem> pop();

  size_t len() const { return len_.load(std::memory_order_acquire); }
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }

  // Refuses further pushes and drops every queued item.
  void close_and_drain();

 private:
  struct Node {
    std::atomic<Node*> next{nullptr};
    std::optional<TcpSendItem> item;
  };

  // Intrusive multi-producer queue: producers swap `head_`, the consumer walks from `tail_`
  // (always a consumed stub).
  std::atomic<Node*> head_;
  Node* tail_;
  std::mutex consumer_mu_;
  std::atomic<size_t> len_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace communication_core::p2p::tcp
