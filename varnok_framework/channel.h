// Channels between tasks (and from foreign threads into tasks):
//   oneshot<T>()          one value, once.
//   mpsc_bounded<T>(cap)  many senders, one receiver; send waits while full.
//   mpsc_unbounded<T>()   the same without a bound; send never waits.
//   broadcast<T>(cap)     every receiver sees every value; a receiver that falls more than
//                         `cap` values behind learns how many it missed (Lagged).
//   watch<T>(init)        the latest value plus a changed-notification.
// A channel closes when its last sender or its receiver(s) go. Every wait honours Asio
// per-operation cancellation (it throws operation_aborted) and never loses an item, so a wait
// can be raced with `||`. Non-waiting operations (all senders but Sender::send) can be called
// from any thread, runtime or not, without blocking for long.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "varnok_framework/display.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/task.h"
#include "varnok_framework/wait_list.h"

namespace varnok_framework {

// The other side of the channel is gone.
struct RecvError {};

struct TryRecvError {
  enum class Kind { Empty, Closed };
  Kind kind;
};

// The receiver is gone; the value comes back.
template <class T>
struct SendError {
  T value;
};

template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
};

struct BroadcastRecvError {
  enum class Kind { Closed, Lagged };
  Kind kind;
  uint64_t missed = 0;  // for Lagged: values skipped; the receiver continues at the oldest kept
};

// ------------------------------------------------------------------------------------------------
// oneshot

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  WaitList waiters{mu};
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;

  struct Node final : WaitNode {
    explicit Node(OneshotState* s) : st(s) {}
    bool ready() override { return st->value.has_value() || !st->sender_alive; }
    OneshotState* st;
  };
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; false when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!st_) return false;
    auto st = std::move(st_);
    detail::WaitLock lock(st->mu);
    st->sender_alive = false;
    if (!st->receiver_alive) return false;
    st->value.emplace(std::move(value));
    st->waiters.wake_all();
    return true;
  }
  // True when the receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    detail::WaitLock lock(st_->mu);
    return !st_->receiver_alive;
  }

 private:
  void drop() {
    if (auto st = std::move(st_)) {
      detail::WaitLock lock(st->mu);
      st->sender_alive = false;
      st->waiters.wake_all();
    }
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or RecvError when the sender went without sending (or it was taken already).
  Task<std::expected<T, RecvError>> recv() {
    auto st = st_;
    co_await detail::wait(st->waiters,
                          std::make_shared<typename detail::OneshotState<T>::Node>(st.get()));
    detail::WaitLock lock(st->mu);
    if (!st->value) co_return std::unexpected(RecvError{});
    T v = std::move(*st->value);
    st->value.reset();
    co_return v;
  }
  std::expected<T, TryRecvError> try_recv() {
    detail::WaitLock lock(st_->mu);
    if (st_->value) {
      T v = std::move(*st_->value);
      st_->value.reset();
      return v;
    }
    return std::unexpected(
        TryRecvError{st_->sender_alive ? TryRecvError::Kind::Empty : TryRecvError::Kind::Closed});
  }

 private:
  void drop() {
    if (auto st = std::move(st_)) {
      std::optional<T> dropped;
      detail::WaitLock lock(st->mu);
      st->receiver_alive = false;
      dropped.swap(st->value);
    }
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

// ------------------------------------------------------------------------------------------------
// mpsc

namespace detail {
template <class T>
struct MpscState {
  explicit MpscState(size_t capacity) : cap(capacity) {}

  std::mutex mu;
  WaitList recv_waiters{mu};
  WaitList send_waiters{mu};
  std::deque<T> queue;
  const size_t cap;
  size_t reserved = 0;  // slots granted to woken senders that have not pushed yet
  size_t senders = 0;
  bool rx_closed = false;

  bool has_room() const { return queue.size() + reserved < cap; }
  void push_locked(T&& v) {
    queue.push_back(std::move(v));
    if (!recv_waiters.empty()) recv_waiters.wake_front();
  }
  void grant_slots_locked();
  void add_sender() {
    detail::WaitLock lock(mu);
    ++senders;
  }
  void drop_sender() {
    detail::WaitLock lock(mu);
    if (--senders == 0) recv_waiters.wake_all();
  }

  struct SendNode final : WaitNode {
    explicit SendNode(MpscState* s) : st(s) {}
    bool ready() override {
      if (st->rx_closed) return true;
      if (!st->send_waiters.empty() || !st->has_room()) return false;
      ++st->reserved;
      granted = true;
      return true;
    }
    void give_back() override {
      if (granted) {
        --st->reserved;
        st->grant_slots_locked();
      }
    }
    MpscState* st;
    bool granted = false;
  };

  struct RecvNode final : WaitNode {
    explicit RecvNode(MpscState* s) : st(s) {}
    // The item stays in the queue until the receiver resumes, so a cancelled wake loses nothing.
    bool ready() override { return !st->queue.empty() || st->senders == 0 || st->rx_closed; }
    MpscState* st;
  };
};

template <class T>
void MpscState<T>::grant_slots_locked() {
  while (!send_waiters.empty() && has_room()) {
    send_waiters.template front_as<SendNode>()->granted = true;
    ++reserved;
    send_waiters.wake_front();
  }
}

// Shared by Sender and UnboundedSender: counts the senders.
template <class T>
class MpscSenderBase {
 public:
  explicit MpscSenderBase(std::shared_ptr<MpscState<T>> st) : st_(std::move(st)) {
    st_->add_sender();
  }
  MpscSenderBase(const MpscSenderBase& o) : st_(o.st_) {
    if (st_) st_->add_sender();
  }
  MpscSenderBase(MpscSenderBase&&) noexcept = default;
  MpscSenderBase& operator=(const MpscSenderBase& o) {
    MpscSenderBase copy(o);
    std::swap(st_, copy.st_);
    return *this;
  }
  MpscSenderBase& operator=(MpscSenderBase&& o) noexcept {
    MpscSenderBase moved(std::move(o));
    std::swap(st_, moved.st_);
    return *this;
  }
  ~MpscSenderBase() {
    if (st_) st_->drop_sender();
  }

  // True once the receiver closed or went.
  bool is_closed() const {
    detail::WaitLock lock(st_->mu);
    return st_->rx_closed;
  }

 protected:
  std::shared_ptr<MpscState<T>> st_;
};
}  // namespace detail

template <class T>
class Sender : public detail::MpscSenderBase<T> {
  using Base = detail::MpscSenderBase<T>;

 public:
  using Base::Base;

  // Waits for room, then queues the value; the value comes back when the receiver is gone.
  // Cancelled while waiting, the value is dropped and no slot is lost.
  Task<std::expected<void, SendError<T>>> send(T value) const {
    auto st = this->st_;
    auto node = std::make_shared<typename detail::MpscState<T>::SendNode>(st.get());
    co_await detail::wait(st->send_waiters, node);
    detail::WaitLock lock(st->mu);
    if (node->granted) --st->reserved;
    if (st->rx_closed) co_return std::unexpected(SendError<T>{std::move(value)});
    st->push_locked(std::move(value));
    co_return std::expected<void, SendError<T>>{};
  }
  std::expected<void, TrySendError<T>> try_send(T value) const {
    auto& st = *this->st_;
    detail::WaitLock lock(st.mu);
    if (st.rx_closed) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
    }
    if (!st.send_waiters.empty() || !st.has_room()) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
    }
    st.push_locked(std::move(value));
    return {};
  }
  size_t capacity() const noexcept { return this->st_->cap; }
};

template <class T>
class UnboundedSender : public detail::MpscSenderBase<T> {
  using Base = detail::MpscSenderBase<T>;

 public:
  using Base::Base;

  std::expected<void, SendError<T>> send(T value) const {
    auto& st = *this->st_;
    detail::WaitLock lock(st.mu);
    if (st.rx_closed) return std::unexpected(SendError<T>{std::move(value)});
    st.push_locked(std::move(value));
    return {};
  }
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::MpscState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value; nullopt once every sender is gone (or close() was called) and the queue
  // is drained.
  Task<std::optional<T>> recv() {
    auto st = st_;
    for (;;) {
      co_await detail::wait(st->recv_waiters,
                            std::make_shared<typename detail::MpscState<T>::RecvNode>(st.get()));
      detail::WaitLock lock(st->mu);
      if (auto v = pop_locked(*st)) co_return v;
      if (st->senders == 0 || st->rx_closed) co_return std::nullopt;
    }
  }
  // Waits for at least one value, then moves up to `limit` (> 0) queued values to the end of
  // `out`; returns how many it moved, 0 once closed and drained. One wake for many values.
  Task<size_t> recv_many(std::vector<T>& out, size_t limit) {
    auto st = st_;
    for (;;) {
      co_await detail::wait(st->recv_waiters,
                            std::make_shared<typename detail::MpscState<T>::RecvNode>(st.get()));
      detail::WaitLock lock(st->mu);
      size_t n = std::min(limit, st->queue.size());
      if (n != 0) {
        auto first = st->queue.begin();
        out.insert(out.end(), std::make_move_iterator(first), std::make_move_iterator(first + n));
        st->queue.erase(first, first + n);
        st->grant_slots_locked();
        co_return n;
      }
      if (st->senders == 0 || st->rx_closed) co_return 0;
    }
  }
  std::expected<T, TryRecvError> try_recv() {
    detail::WaitLock lock(st_->mu);
    if (auto v = pop_locked(*st_)) return std::move(*v);
    return std::unexpected(TryRecvError{st_->senders == 0 || st_->rx_closed
                                            ? TryRecvError::Kind::Closed
                                            : TryRecvError::Kind::Empty});
  }
  // Refuses further sends; values already queued can still be received.
  void close() {
    detail::WaitLock lock(st_->mu);
    close_locked(*st_);
  }
  size_t len() const {
    detail::WaitLock lock(st_->mu);
    return st_->queue.size();
  }

 private:
  static std::optional<T> pop_locked(detail::MpscState<T>& st) {
    if (st.queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(st.queue.front()));
    st.queue.pop_front();
    st.grant_slots_locked();
    return v;
  }
  static void close_locked(detail::MpscState<T>& st) {
    st.rx_closed = true;
    st.send_waiters.wake_all();
  }
  void drop() {
    if (auto st = std::move(st_)) {
      std::deque<T> dropped;
      detail::WaitLock lock(st->mu);
      close_locked(*st);
      dropped.swap(st->queue);
    }
  }
  std::shared_ptr<detail::MpscState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> mpsc_bounded(size_t cap) {
  if (cap == 0) panic("mpsc_bounded: capacity must be at least 1");
  auto st = std::make_shared<detail::MpscState<T>>(cap);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> mpsc_unbounded() {
  auto st = std::make_shared<detail::MpscState<T>>(std::numeric_limits<size_t>::max());
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

// ------------------------------------------------------------------------------------------------
// broadcast

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(size_t capacity) : ring(capacity) {}

  std::mutex mu;
  WaitList waiters{mu};
  std::vector<std::optional<T>> ring;
  uint64_t tail = 0;  // sequence number of the next value
  size_t senders = 0;
  size_t receivers = 0;

  struct Node final : WaitNode {
    Node(BroadcastState* s, uint64_t n) : st(s), next(n) {}
    bool ready() override { return next < st->tail || st->senders == 0; }
    BroadcastState* st;
    uint64_t next;
  };
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {
    detail::WaitLock lock(st_->mu);
    ++st_->senders;
  }
  BroadcastSender(const BroadcastSender& o) : BroadcastSender(o.st_) {}
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() {
    if (st_) {
      detail::WaitLock lock(st_->mu);
      if (--st_->senders == 0) st_->waiters.wake_all();
    }
  }

  // Sends to every current receiver; returns how many there are (0: the value is dropped).
  size_t send(T value) const {
    auto& st = *st_;
    std::optional<T> old;
    detail::WaitLock lock(st.mu);
    if (st.receivers == 0) return 0;
    auto& slot = st.ring[st.tail % st.ring.size()];
    old.swap(slot);
    slot.emplace(std::move(value));
    ++st.tail;
    st.waiters.wake_all();
    return st.receivers;
  }
  BroadcastReceiver<T> subscribe() const;
  size_t receiver_count() const {
    detail::WaitLock lock(st_->mu);
    return st_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, uint64_t next)
      : st_(std::move(st)), next_(next) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    BroadcastReceiver moved(std::move(o));
    std::swap(st_, moved.st_);
    std::swap(next_, moved.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (st_) {
      detail::WaitLock lock(st_->mu);
      --st_->receivers;
    }
  }

  // The next value; Lagged when values were overwritten before this receiver read them (it then
  // continues at the oldest value kept); Closed once every sender is gone and all is read.
  Task<std::expected<T, BroadcastRecvError>> recv() {
    auto st = st_;
    for (;;) {
      co_await detail::wait(
          st->waiters, std::make_shared<typename detail::BroadcastState<T>::Node>(st.get(), next_));
      detail::WaitLock lock(st->mu);
      if (auto r = take_locked(); r || r.error().kind == BroadcastRecvError::Kind::Lagged) {
        co_return r;
      }
      if (st->senders == 0)
        co_return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed});
    }
  }
  // Like recv() without waiting: nullopt when nothing new is there yet.
  std::optional<std::expected<T, BroadcastRecvError>> try_recv() {
    detail::WaitLock lock(st_->mu);
    auto r = take_locked();
    if (r || r.error().kind == BroadcastRecvError::Kind::Lagged) return r;
    if (st_->senders == 0)
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed});
    return std::nullopt;
  }
  // A new receiver that starts at the next value sent.
  BroadcastReceiver resubscribe() const {
    detail::WaitLock lock(st_->mu);
    ++st_->receivers;
    return BroadcastReceiver(st_, st_->tail);
  }

 private:
  // Under the lock; Closed here only means "nothing to read now".
  std::expected<T, BroadcastRecvError> take_locked() {
    auto& st = *st_;
    const uint64_t cap = st.ring.size();
    if (next_ == st.tail)
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed});
    if (st.tail - next_ > cap) {
      uint64_t missed = st.tail - cap - next_;
      next_ = st.tail - cap;
      return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, missed});
    }
    T v = *st.ring[next_ % cap];
    ++next_;
    return v;
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  uint64_t next_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  detail::WaitLock lock(st_->mu);
  ++st_->receivers;
  return BroadcastReceiver<T>(st_, st_->tail);
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(size_t cap) {
  if (cap == 0) panic("broadcast: capacity must be at least 1");
  auto st = std::make_shared<detail::BroadcastState<T>>(cap);
  BroadcastSender<T> tx(st);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

// ------------------------------------------------------------------------------------------------
// watch

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T init) : value(std::move(init)) {}

  std::mutex mu;
  WaitList waiters{mu};
  T value;
  uint64_t version = 0;
  bool sender_alive = true;
  size_t receivers = 0;

  struct Node final : WaitNode {
    Node(WatchState* s, uint64_t seen) : st(s), seen(seen) {}
    bool ready() override { return st->version != seen || !st->sender_alive; }
    WatchState* st;
    uint64_t seen;
  };
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, uint64_t seen)
      : st_(std::move(st)), seen_(seen) {}
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) {
    detail::WaitLock lock(st_->mu);
    ++st_->receivers;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (st_) {
      detail::WaitLock lock(st_->mu);
      --st_->receivers;
    }
  }

  // A copy of the latest value (does not mark it seen).
  T borrow() const {
    detail::WaitLock lock(st_->mu);
    return st_->value;
  }
  // A copy of the latest value, marking it seen.
  T borrow_and_update() {
    detail::WaitLock lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    detail::WaitLock lock(st_->mu);
    return st_->version != seen_;
  }
  // Completes when a value newer than the last seen one is there (marking it seen); RecvError
  // when the sender is gone and nothing new is left.
  Task<std::expected<void, RecvError>> changed() {
    auto st = st_;
    for (;;) {
      co_await detail::wait(
          st->waiters, std::make_shared<typename detail::WatchState<T>::Node>(st.get(), seen_));
      detail::WaitLock lock(st->mu);
      if (st->version != seen_) {
        seen_ = st->version;
        co_return std::expected<void, RecvError>{};
      }
      if (!st->sender_alive) co_return std::unexpected(RecvError{});
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    WatchSender moved(std::move(o));
    std::swap(st_, moved.st_);
    return *this;
  }
  ~WatchSender() {
    if (st_) {
      detail::WaitLock lock(st_->mu);
      st_->sender_alive = false;
      st_->waiters.wake_all();
    }
  }

  // Stores the value and notifies the receivers; false when there is none (the value is
  // stored all the same, for later subscribers).
  bool send(T value) {
    return send_modify([&](T& v) { v = std::move(value); });
  }
  template <class F>
  bool send_modify(F&& modify) {
    detail::WaitLock lock(st_->mu);
    modify(st_->value);
    ++st_->version;
    st_->waiters.wake_all();
    return st_->receivers != 0;
  }
  T borrow() const {
    detail::WaitLock lock(st_->mu);
    return st_->value;
  }
  WatchReceiver<T> subscribe() const {
    detail::WaitLock lock(st_->mu);
    ++st_->receivers;
    return WatchReceiver<T>(st_, st_->version);
  }
  size_t receiver_count() const {
    detail::WaitLock lock(st_->mu);
    return st_->receivers;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T init) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(init));
  WatchSender<T> tx(st);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace varnok_framework

template <>
struct fmt::formatter<varnok_framework::RecvError> : varnok_framework::DisplayFormatter {
  auto format(const varnok_framework::RecvError&, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", "channel closed");
  }
};

template <>
struct fmt::formatter<varnok_framework::TryRecvError> : varnok_framework::DisplayFormatter {
  auto format(const varnok_framework::TryRecvError& e, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(), "{}",
        e.kind == varnok_framework::TryRecvError::Kind::Empty ? "channel empty" : "channel closed");
  }
};

template <class T>
struct fmt::formatter<varnok_framework::SendError<T>> : varnok_framework::DisplayFormatter {
  auto format(const varnok_framework::SendError<T>&, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", "channel closed");
  }
};

template <class T>
struct fmt::formatter<varnok_framework::TrySendError<T>> : varnok_framework::DisplayFormatter {
  auto format(const varnok_framework::TrySendError<T>& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}",
                          e.kind == varnok_framework::TrySendError<T>::Kind::Full
                              ? "channel full"
                              : "channel closed");
  }
};

template <>
struct fmt::formatter<varnok_framework::BroadcastRecvError> : varnok_framework::DisplayFormatter {
  auto format(const varnok_framework::BroadcastRecvError& e, fmt::format_context& ctx) const {
    if (e.kind == varnok_framework::BroadcastRecvError::Kind::Closed) {
      return fmt::format_to(ctx.out(), "{}", "channel closed");
    }
    return fmt::format_to(ctx.out(), "receiver lagged by {} values", e.missed);
  }
};
