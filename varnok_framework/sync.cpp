#include "varnok_framework/sync.h"

#include "varnok_framework/panic.h"
#include "varnok_framework/runtime.h"

namespace varnok_framework {

// ---- Notify ----

struct Notify::Node final : detail::WaitNode {
  explicit Node(Notify* n) : notify(n) {}
  bool ready() override {
    got_permit = std::exchange(notify->permit_, false);
    return got_permit;
  }
  // A notify_one wake-up that its waiter can no longer take goes to the next waiter or back
  // into the stored permit.
  void give_back() override {
    if (got_permit) notify->notify_one_locked();
  }
  Notify* notify;
  bool got_permit = false;
};

void Notify::notify_one_locked() {
  if (waiters_.empty()) {
    permit_ = true;
  } else {
    waiters_.front_as<Node>()->got_permit = true;
    waiters_.wake_front();
  }
}

void Notify::notify_one() {
  detail::WaitLock lock(mu_);
  notify_one_locked();
}

void Notify::notify_waiters() {
  detail::WaitLock lock(mu_);
  waiters_.wake_all();
}

Task<void> Notify::notified() { co_await detail::wait(waiters_, std::make_shared<Node>(this)); }

// ---- AsyncMutex ----

struct AsyncMutex::Node final : detail::WaitNode {
  explicit Node(AsyncMutex* m) : mutex(m) {}
  bool ready() override { return !std::exchange(mutex->locked_, true); }
  // The lock was handed to this waiter: pass it on.
  void give_back() override {
    if (mutex->waiters_.empty()) {
      mutex->locked_ = false;
    } else {
      mutex->waiters_.wake_front();
    }
  }
  AsyncMutex* mutex;
};

MutexGuard& MutexGuard::operator=(MutexGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    mutex_ = std::move(o.mutex_);
  }
  return *this;
}

void MutexGuard::unlock() {
  if (auto m = std::move(mutex_)) m->unlock();
}

Task<MutexGuard> AsyncMutex::lock() {
  auto self = shared_from_this();
  co_await detail::wait(waiters_, std::make_shared<Node>(this));
  co_return MutexGuard(std::move(self));
}

std::optional<MutexGuard> AsyncMutex::try_lock() {
  detail::WaitLock lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return MutexGuard(shared_from_this());
}

void AsyncMutex::unlock() {
  detail::WaitLock lock(mu_);
  if (waiters_.empty()) {
    locked_ = false;
  } else {
    waiters_.wake_front();  // ownership passes straight to the next waiter
  }
}

// ---- RwLock ----

struct RwLock::Node final : detail::WaitNode {
  Node(RwLock* l, bool w) : lock(l), write(w) {}
  bool ready() override {
    // FIFO: nobody may overtake a queued waiter.
    if (!lock->waiters_.empty() || lock->writer_) return false;
    if (write) {
      if (lock->readers_ != 0) return false;
      lock->writer_ = true;
    } else {
      ++lock->readers_;
    }
    return true;
  }
  void give_back() override { lock->release_locked(write); }
  void withdrawn() override { lock->wake_next_locked(); }
  RwLock* lock;
  bool write;
};

ReadGuard& ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    lock_ = std::move(o.lock_);
  }
  return *this;
}

void ReadGuard::unlock() {
  if (auto l = std::move(lock_)) l->release(false);
}

WriteGuard& WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    lock_ = std::move(o.lock_);
  }
  return *this;
}

void WriteGuard::unlock() {
  if (auto l = std::move(lock_)) l->release(true);
}

std::shared_ptr<RwLock::Node> RwLock::make_node(bool write) {
  return std::make_shared<Node>(this, write);
}

Task<ReadGuard> RwLock::read() {
  auto self = shared_from_this();
  co_await detail::wait(waiters_, make_node(false));
  co_return ReadGuard(std::move(self));
}

Task<WriteGuard> RwLock::write() {
  auto self = shared_from_this();
  co_await detail::wait(waiters_, make_node(true));
  co_return WriteGuard(std::move(self));
}

ReadGuard RwLock::blocking_read() {
  if (Runtime::current() != nullptr) panic("RwLock::blocking_read called on a runtime thread");
  std::unique_lock lock(mu_);
  detail::wait_blocking(waiters_, make_node(false), lock);
  return ReadGuard(shared_from_this());
}

WriteGuard RwLock::blocking_write() {
  if (Runtime::current() != nullptr) panic("RwLock::blocking_write called on a runtime thread");
  std::unique_lock lock(mu_);
  detail::wait_blocking(waiters_, make_node(true), lock);
  return WriteGuard(shared_from_this());
}

std::optional<ReadGuard> RwLock::try_read() {
  detail::WaitLock lock(mu_);
  if (writer_ || !waiters_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(shared_from_this());
}

std::optional<WriteGuard> RwLock::try_write() {
  detail::WaitLock lock(mu_);
  if (writer_ || readers_ != 0 || !waiters_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(shared_from_this());
}

void RwLock::release(bool write) {
  detail::WaitLock lock(mu_);
  release_locked(write);
}

void RwLock::release_locked(bool write) {
  if (write) {
    writer_ = false;
  } else {
    --readers_;
  }
  wake_next_locked();
}

void RwLock::wake_next_locked() {
  while (!waiters_.empty() && !writer_) {
    auto* next = waiters_.front_as<Node>();
    if (next->write) {
      if (readers_ != 0) return;
      writer_ = true;
      waiters_.wake_front();
      return;
    }
    ++readers_;
    waiters_.wake_front();
  }
}

// ---- Semaphore ----

struct Semaphore::Node final : detail::WaitNode {
  Node(Semaphore* s, size_t n) : sem(s), wanted(n) {}
  bool ready() override {
    if (sem->closed_) return true;
    if (!sem->waiters_.empty() || sem->permits_ < wanted) return false;
    sem->permits_ -= wanted;
    granted = true;
    return true;
  }
  void give_back() override {
    if (granted) sem->add_permits_locked(wanted);
  }
  // A large request at the head may have held back smaller ones behind it.
  void withdrawn() override { sem->add_permits_locked(0); }
  Semaphore* sem;
  size_t wanted;
  bool granted = false;
};

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = std::move(o.sem_);
    permits_ = std::exchange(o.permits_, 0);
  }
  return *this;
}

void SemaphorePermit::forget() noexcept {
  sem_.reset();
  permits_ = 0;
}

void SemaphorePermit::release() {
  if (auto s = std::move(sem_)) {
    if (permits_ != 0) s->add_permits(std::exchange(permits_, 0));
  }
}

Task<std::expected<SemaphorePermit, AcquireError>> Semaphore::acquire(size_t n) {
  auto self = shared_from_this();
  auto node = std::make_shared<Node>(this, n);
  co_await detail::wait(waiters_, node);
  if (!node->granted) co_return std::unexpected(AcquireError{});
  co_return SemaphorePermit(std::move(self), n);
}

std::expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(size_t n) {
  detail::WaitLock lock(mu_);
  if (closed_) return std::unexpected(TryAcquireError{TryAcquireError::Kind::Closed});
  if (!waiters_.empty() || permits_ < n) {
    return std::unexpected(TryAcquireError{TryAcquireError::Kind::NoPermits});
  }
  permits_ -= n;
  return SemaphorePermit(shared_from_this(), n);
}

void Semaphore::add_permits(size_t n) {
  detail::WaitLock lock(mu_);
  add_permits_locked(n);
}

void Semaphore::add_permits_locked(size_t n) {
  permits_ += n;
  if (closed_) return;
  while (!waiters_.empty()) {
    auto* next = waiters_.front_as<Node>();
    if (next->wanted > permits_) return;
    permits_ -= next->wanted;
    next->granted = true;
    waiters_.wake_front();
  }
}

void Semaphore::close() {
  detail::WaitLock lock(mu_);
  closed_ = true;
  waiters_.wake_all();
}

bool Semaphore::is_closed() const {
  detail::WaitLock lock(mu_);
  return closed_;
}

size_t Semaphore::available_permits() const {
  detail::WaitLock lock(mu_);
  return permits_;
}

}  // namespace varnok_framework
