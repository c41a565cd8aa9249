// Async synchronisation primitives. Every async wait honours Asio per-operation cancellation
// (a cancelled wait throws operation_aborted) without losing a permit, a wake-up or the lock,
// so racing a wait with `||` is safe.
//
//   Notify       notify_one() (stores one permit when nobody waits), notify_waiters() (wakes the
//                current waiters, stores nothing), notified().
//   AsyncMutex   FIFO async mutex; owned guards.
//   RwLock       fair (FIFO, a queued writer holds back later readers) read-write lock with
//                owned guards; also lockable by blocking off runtime threads.
//   Semaphore    counting semaphore with owned permits; close() fails every waiter.
//   OnceCell<T>  a value set once, awaited by any number of tasks.
//
// AsyncMutex, RwLock and Semaphore are held by std::shared_ptr (make them with
// std::make_shared); their guards and permits keep that pointer, so they can outlive the scope
// that took them and move between tasks and threads. Notify and OnceCell are plain objects that
// must outlive the tasks waiting on them.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "varnok_framework/display.h"
#include "varnok_framework/task.h"
#include "varnok_framework/wait_list.h"

namespace varnok_framework {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  // Completes on a stored permit (consuming it), on notify_one, or on notify_waiters.
  Task<void> notified();

 private:
  struct Node;
  void notify_one_locked();

  std::mutex mu_;
  detail::WaitList waiters_{mu_};
  bool permit_ = false;
};

class AsyncMutex;

class MutexGuard {
 public:
  MutexGuard(MutexGuard&& o) noexcept : mutex_(std::move(o.mutex_)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }
  // Unlocks early; the guard is empty afterwards.
  void unlock();
  const std::shared_ptr<AsyncMutex>& mutex() const noexcept { return mutex_; }

 private:
  friend class AsyncMutex;
  explicit MutexGuard(std::shared_ptr<AsyncMutex> m) noexcept : mutex_(std::move(m)) {}
  std::shared_ptr<AsyncMutex> mutex_;
};

class AsyncMutex : public std::enable_shared_from_this<AsyncMutex> {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();

 private:
  friend class MutexGuard;
  struct Node;
  void unlock();

  std::mutex mu_;
  detail::WaitList waiters_{mu_};
  bool locked_ = false;
};

class RwLock;

class ReadGuard {
 public:
  ReadGuard(ReadGuard&& o) noexcept : lock_(std::move(o.lock_)) {}
  ReadGuard& operator=(ReadGuard&& o) noexcept;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { unlock(); }
  void unlock();

 private:
  friend class RwLock;
  explicit ReadGuard(std::shared_ptr<RwLock> l) noexcept : lock_(std::move(l)) {}
  std::shared_ptr<RwLock> lock_;
};

class WriteGuard {
 public:
  WriteGuard(WriteGuard&& o) noexcept : lock_(std::move(o.lock_)) {}
  WriteGuard& operator=(WriteGuard&& o) noexcept;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { unlock(); }
  void unlock();

 private:
  friend class RwLock;
  explicit WriteGuard(std::shared_ptr<RwLock> l) noexcept : lock_(std::move(l)) {}
  std::shared_ptr<RwLock> lock_;
};

class RwLock : public std::enable_shared_from_this<RwLock> {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Task<ReadGuard> read();
  Task<WriteGuard> write();
  // Block the calling thread; panic on a thread that belongs to a runtime.
  ReadGuard blocking_read();
  WriteGuard blocking_write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  friend class ReadGuard;
  friend class WriteGuard;
  struct Node;
  std::shared_ptr<Node> make_node(bool write);
  void release(bool write);
  void release_locked(bool write);
  void wake_next_locked();

  std::mutex mu_;
  detail::WaitList waiters_{mu_};
  size_t readers_ = 0;
  bool writer_ = false;
};

struct AcquireError {};
struct TryAcquireError {
  enum class Kind { NoPermits, Closed };
  Kind kind;
};

class Semaphore;

class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& o) noexcept
      : sem_(std::move(o.sem_)), permits_(std::exchange(o.permits_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  size_t num_permits() const noexcept { return permits_; }
  // Drops the permits without returning them to the semaphore.
  void forget() noexcept;

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<Semaphore> s, size_t n) noexcept
      : sem_(std::move(s)), permits_(n) {}
  void release();
  std::shared_ptr<Semaphore> sem_;
  size_t permits_;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  explicit Semaphore(size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits in FIFO order for `n` permits; fails once the semaphore is closed.
  Task<std::expected<SemaphorePermit, AcquireError>> acquire(size_t n = 1);
  std::expected<SemaphorePermit, TryAcquireError> try_acquire(size_t n = 1);
  void add_permits(size_t n);
  // Fails every waiter and every later acquire; permits held stay valid.
  void close();
  bool is_closed() const;
  size_t available_permits() const;

 private:
  friend class SemaphorePermit;
  struct Node;
  void add_permits_locked(size_t n);

  mutable std::mutex mu_;
  detail::WaitList waiters_{mu_};
  size_t permits_;
  bool closed_ = false;
};

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Sets the value unless one is set already; true when this call set it.
  bool set(T value) {
    detail::WaitLock lock(mu_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    waiters_.wake_all();
    return true;
  }
  const T* get() const noexcept {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }
  // Waits until the value is set; binds to `const T&`, valid as long as the cell.
  Task<std::reference_wrapper<const T>> wait() {
    co_await detail::wait(waiters_, std::make_shared<Node>(this));
    co_return std::cref(*value_);
  }

 private:
  struct Node final : detail::WaitNode {
    explicit Node(OnceCell* c) : cell(c) {}
    bool ready() override { return cell->ready_.load(std::memory_order_relaxed); }
    OnceCell* cell;
  };

  std::mutex mu_;
  detail::WaitList waiters_{mu_};
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace varnok_framework

template <>
struct fmt::formatter<varnok_framework::AcquireError> : varnok_framework::DisplayFormatter {
  auto format(const varnok_framework::AcquireError&, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", "semaphore closed");
  }
};

template <>
struct fmt::formatter<varnok_framework::TryAcquireError> : varnok_framework::DisplayFormatter {
  auto format(const varnok_framework::TryAcquireError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}",
                          e.kind == varnok_framework::TryAcquireError::Kind::Closed
                              ? "semaphore closed"
                              : "no permits available");
  }
};
