// The waiter core shared by every waiting primitive (channels, Notify, locks, Semaphore, join).
//
// A primitive keeps its state and one or more WaitLists under one std::mutex. A waiting
// operation makes a WaitNode subclass and calls wait(); under the lock the node either finds
// what it waits for at once (`ready()`) or parks in the list. The owner wakes parked nodes under
// the lock, after handing them what they waited for. Every waiter resumes through its
// coroutine's executor, never inline.
//
// Cancellation (Asio per-operation cancellation of any type): a parked node is withdrawn and its
// wait throws operation_aborted. A node that was woken but has not resumed yet when the
// cancellation arrives hands back what it was given (`give_back()`), so racing a wait against
// another operation never loses an item, a permit or a wake-up.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "varnok_framework/task.h"

namespace varnok_framework::detail {

class WaitList;
class WaitNode;
struct WaitAccess;

// Resumes a woken waiter (posts its coroutine or notifies its blocked thread).
struct WaitResumer {
  virtual ~WaitResumer() = default;
  virtual void resume(std::shared_ptr<WaitNode> node) = 0;
  // Whether the resume may wait until the owner's mutex is released.
  virtual bool deferrable() const noexcept { return true; }
};

// Locks a primitive's mutex. Coroutines woken while it is held are scheduled once it is
// released, so neither scheduling nor the destruction of a dropped handler happens under it.
class WaitLock {
 public:
  explicit WaitLock(std::mutex& mu);
  ~WaitLock();
  WaitLock(const WaitLock&) = delete;
  WaitLock& operator=(const WaitLock&) = delete;

 private:
  std::mutex& mu_;
};

class WaitNode {
 public:
  WaitNode() = default;
  virtual ~WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;

  // Under the lock: whether the node currently sits in a list.
  bool parked() const noexcept { return state_ == State::Parked; }

 protected:
  // Under the lock, once at the start of the wait: take what is available now; true when the
  // wait is satisfied without parking.
  virtual bool ready() = 0;
  // Under the lock: the node was woken, then cancelled before it resumed; return what the wake
  // handed to it (a slot, a permit, the lock, a stored wake-up).
  virtual void give_back() {}
  // Under the lock: a parked node was withdrawn by cancellation; lets the owner wake nodes that
  // queued behind it.
  virtual void withdrawn() {}

 private:
  friend class WaitList;
  friend struct WaitAccess;
  enum class State : unsigned char { Idle, Parked, Woken, Aborted, Done };

  WaitList* list_ = nullptr;
  WaitNode* prev_ = nullptr;
  WaitNode* next_ = nullptr;
  State state_ = State::Idle;
  bool cancel_requested_ = false;
  std::shared_ptr<WaitNode> self_;  // the list's reference while parked
  std::unique_ptr<WaitResumer> resumer_;
};

// An intrusive FIFO of parked nodes; every member function is called with the mutex held
// (through a WaitLock, so that wakes are scheduled after it is released).
class WaitList {
 public:
  explicit WaitList(std::mutex& mu) noexcept : mu_(&mu) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // The owner is going: waiters still parked are dropped without resuming.
  ~WaitList();

  std::mutex& mutex() const noexcept { return *mu_; }
  bool empty() const noexcept { return head_ == nullptr; }
  size_t size() const noexcept { return size_; }
  WaitNode* front() const noexcept { return head_; }
  template <class N>
  N* front_as() const noexcept {
    return static_cast<N*>(head_);
  }
  // Unlinks `node` (parked here) and resumes it successfully.
  void wake(WaitNode& node);
  void wake_front() { wake(*head_); }
  void wake_all() {
    while (head_) wake(*head_);
  }

 private:
  friend struct WaitAccess;
  void push_back(std::shared_ptr<WaitNode> node);
  std::shared_ptr<WaitNode> unlink(WaitNode& node) noexcept;

  std::mutex* mu_;
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  size_t size_ = 0;
};

// Waits until `node` is ready or woken on `list`; throws boost::system::system_error
// (operation_aborted) when cancelled. Must be awaited on the coroutine's own executor (a strand
// when the coroutine's operations can complete on several threads, as Runtime::spawn does).
Task<void> wait(WaitList& list, std::shared_ptr<WaitNode> node);

// The same for a plain thread, without cancellation. `lock` holds the list's mutex.
void wait_blocking(WaitList& list, std::shared_ptr<WaitNode> node,
                   std::unique_lock<std::mutex>& lock);

}  // namespace varnok_framework::detail
