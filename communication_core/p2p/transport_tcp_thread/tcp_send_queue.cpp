#include "communication_core/p2p/transport_tcp_thread/tcp_send_queue.h"

namespace communication_core::p2p::tcp {

TcpSendQueue::TcpSendQueue() : head_(new Node), tail_(head_.load(std::memory_order_relaxed)) {}

TcpSendQueue::~TcpSendQueue() {
  Node* node = tail_;
  while (node != nullptr) {
    Node* next = node->next.load(std::memory_order_acquire);
    delete node;
    node = next;
  }
}

bool TcpSendQueue::push(TcpSendItem item) {
  if (is_closed()) return false;
  Node* node = new Node;
  node->item.emplace(std::move(item));
  // Counted before it is linked, so `len` never drops below the items a consumer can see.
  len_.fetch_add(1, std::memory_order_acq_rel);
  Node* prev = head_.exchange(node, std::memory_order_acq_rel);
  prev->next.store(node, std::memory_order_release);
  return true;
}

std::optional<TcpSendItem> TcpSendQueue::pop() {
  std::lock_guard lock(consumer_mu_);
  Node* next = tail_->next.load(std::memory_order_acquire);
  // No successor: empty, or a producer has swapped the head but not linked its node yet; that
  // producer still has to count its item and raise the ready flag, so nothing is lost.
  if (next == nullptr) return std::nullopt;
  TcpSendItem item = std::move(*next->item);
  next->item.reset();
  delete tail_;
  tail_ = next;
  len_.fetch_sub(1, std::memory_order_acq_rel);
  return std::optional<TcpSendItem>(std::move(item));
}

void TcpSendQueue::close_and_drain() {
  closed_.store(true, std::memory_order_release);
  while (pop()) {
  }
}

}  // namespace communication_core::p2p::tcp
