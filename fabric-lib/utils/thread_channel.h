// Channels between plain OS threads (the domain workers, the callback thread and the engine's
// callers), none of which runs an async runtime:
//   thread_channel<T>(cap)  bounded, many senders and one receiver; send blocks while full,
//                           receive never blocks.
//   thread_oneshot<T>()     one value, once; the receiver blocks until it arrives.
// A channel closes when its last sender or its receiver goes. A receiver that goes drops what is
// still queued and wakes every blocked sender, so nobody waits on a peer that has left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace fabric_lib {

enum class TrySend { Sent, Full, Closed };
enum class TryRecv { Empty, Closed };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(size_t c) : cap(c) {}
  std::mutex mu;
  std::condition_variable room;
  std::deque<T> queue;
  size_t cap;
  size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  ChannelSender(const ChannelSender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  ChannelSender(ChannelSender&& o) noexcept : st_(std::move(o.st_)) {}
  ChannelSender& operator=(ChannelSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~ChannelSender() {
    if (st_) {
      std::lock_guard lock(st_->mu);
      --st_->senders;
    }
  }

  // Waits for room; false (the value dropped) when the receiver is gone.
  bool send(T value) const {
    std::unique_lock lock(st_->mu);
    st_->room.wait(lock, [&] { return !st_->receiver_alive || st_->queue.size() < st_->cap; });
    if (!st_->receiver_alive) return false;
    st_->queue.push_back(std::move(value));
    return true;
  }
  // Leaves `value` in place unless it was queued.
  TrySend try_send(T& value) const {
    std::lock_guard lock(st_->mu);
    if (!st_->receiver_alive) return TrySend::Closed;
    if (st_->queue.size() >= st_->cap) return TrySend::Full;
    st_->queue.push_back(std::move(value));
    return TrySend::Sent;
  }
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // A queued value, or why there is none (Closed: every sender is gone and the queue is empty).
  std::optional<T> try_recv(TryRecv* why = nullptr) {
    std::unique_lock lock(st_->mu);
    if (st_->queue.empty()) {
      if (why) *why = st_->senders == 0 ? TryRecv::Closed : TryRecv::Empty;
      return std::nullopt;
    }
    std::optional<T> v(std::move(st_->queue.front()));
    st_->queue.pop_front();
    lock.unlock();
    st_->room.notify_one();
    return v;
  }

 private:
  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->queue);
    }
    st_->room.notify_all();
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> thread_channel(size_t cap) {
  auto st = std::make_shared<detail::ChannelState<T>>(cap);
  return {ChannelSender<T>(st), ChannelReceiver<T>(st)};
}

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class OneshotTx {
 public:
  explicit OneshotTx(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotTx(OneshotTx&&) noexcept = default;
  OneshotTx& operator=(OneshotTx&&) = delete;
  ~OneshotTx() { finish(std::nullopt); }

  // False when the receiver is gone (or a value was sent already).
  bool send(T value) { return finish(std::move(value)); }

 private:
  bool finish(std::optional<T> value) {
    if (!st_) return false;
    auto st = std::move(st_);
    bool delivered = false;
    {
      std::lock_guard lock(st->mu);
      st->sender_alive = false;
      if (value && st->receiver_alive) {
        st->value = std::move(value);
        delivered = true;
      }
    }
    st->cv.notify_all();
    return delivered;
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotRx {
 public:
  explicit OneshotRx(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotRx(OneshotRx&&) noexcept = default;
  OneshotRx& operator=(OneshotRx&&) = delete;
  ~OneshotRx() {
    if (st_) {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
    }
  }

  // Blocks until the value arrives; nothing when the sender went without sending.
  std::optional<T> recv() {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->value.has_value() || !st_->sender_alive; });
    return std::exchange(st_->value, std::nullopt);
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotTx<T>, OneshotRx<T>> thread_oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotTx<T>(st), OneshotRx<T>(st)};
}

}  // namespace fabric_lib
