#include "varnok_framework/wait_list.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "varnok_framework/runtime_context.h"

namespace varnok_framework::detail {
namespace {

// Wakes made while this thread holds a WaitLock, scheduled when its outermost one is released.
struct DeferredResumes {
  int depth = 0;
  std::vector<std::shared_ptr<WaitNode>> nodes;
};
thread_local DeferredResumes tl_deferred;

}  // namespace

struct WaitAccess {
  using State = WaitNode::State;

  static void resume(std::shared_ptr<WaitNode> node) {
    if (tl_deferred.depth > 0 && node->resumer_->deferrable()) {
      tl_deferred.nodes.push_back(std::move(node));
    } else {
      WaitResumer& resumer = *node->resumer_;
      resumer.resume(std::move(node));
    }
  }

  static void park(WaitList& list, const std::shared_ptr<WaitNode>& node) {
    node->list_ = &list;
    if (node->ready()) {
      node->state_ = State::Woken;
      resume(node);
    } else {
      node->state_ = State::Parked;
      list.push_back(node);
    }
  }

  // Runs on the waiter's executor once it was resumed: decides how the wait ends.
  static boost::system::error_code finish(WaitNode& node) {
    WaitLock lock(node.list_->mutex());
    boost::system::error_code ec;
    if (node.state_ == State::Aborted) {
      ec = asio::error::operation_aborted;
    } else if (node.cancel_requested_) {
      node.give_back();
      ec = asio::error::operation_aborted;
    }
    node.state_ = State::Done;
    return ec;
  }

  static void cancel(const std::shared_ptr<WaitNode>& node) {
    WaitLock lock(node->list_->mutex());
    if (node->state_ == State::Parked) {
      auto self = node->list_->unlink(*node);
      node->state_ = State::Aborted;
      node->withdrawn();
      resume(std::move(self));
    } else if (node->state_ == State::Woken) {
      node->cancel_requested_ = true;
    }
  }

  static std::unique_ptr<WaitResumer>& resumer(WaitNode& node) { return node.resumer_; }
  static bool woken(const WaitNode& node) { return node.state_ == State::Woken; }
  static void done(WaitNode& node) { node.state_ = State::Done; }
};

namespace {

template <class Handler, class Executor>
class AsyncResumer final : public WaitResumer {
 public:
  AsyncResumer(Handler&& handler, Executor ex)
      : context_(current_runtime_context()),
        into_context_(resumes_through(context_)),
        handler_(std::move(handler)),
        ex_(std::move(ex)) {}

  // Touches no member after scheduling: the resumed waiter may drop the node (and this) at once.
  void resume(std::shared_ptr<WaitNode> node) override {
    // The waker may be a thread of another runtime, or of none, and come after the waiter's
    // runtime was destroyed: its io_context lives until the executor below is gone.
    auto context = std::move(context_);
    // Deferred: when the waker runs on the same runtime, the waiter continues on this thread
    // after the waker's handler instead of waking another thread.
    auto ex = std::move(ex_);
    const ForeignPost post(context, into_context_);
    if (!post.open()) {
      Handler dropped = std::move(handler_);
      return;
    }
    asio::defer(ex, [node = std::move(node), handler = std::move(handler_)]() mutable {
      auto ec = WaitAccess::finish(*node);
      node.reset();
      std::move(handler)(ec);
    });
  }

 private:
  std::shared_ptr<void> context_;  // declared first: outlives the executor and the handler
  const bool into_context_;        // the waiter resumes through context_ (a strand of its runtime)
  Handler handler_;
  Executor ex_;
};

class BlockingResumer final : public WaitResumer {
 public:
  explicit BlockingResumer(std::condition_variable& cv) : cv_(cv) {}
  // The waiting thread owns the condition variable: notify before the mutex is released.
  void resume(std::shared_ptr<WaitNode>) override { cv_.notify_one(); }
  bool deferrable() const noexcept override { return false; }

 private:
  std::condition_variable& cv_;
};

struct CancelWait {
  std::shared_ptr<WaitNode> node;
  void operator()(asio::cancellation_type type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none) {
      WaitAccess::cancel(node);
    }
  }
};

struct InitiateWait {
  template <class Handler>
  void operator()(Handler&& handler, WaitList* list, std::shared_ptr<WaitNode> node) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
    WaitLock lock(list->mutex());
    WaitAccess::resumer(*node) =
        std::make_unique<AsyncResumer<std::decay_t<Handler>, decltype(ex)>>(
            std::forward<Handler>(handler), std::move(ex));
    WaitAccess::park(*list, node);
    // Installed under the lock: a resume on another thread cannot reach the handler (which
    // clears the slot) before this returns.
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{std::move(node)});
  }
};

}  // namespace

WaitList::~WaitList() {
  while (head_) {
    auto node = unlink(*head_);
    // Dropping the resumer drops the parked coroutine, which may hold the last reference.
    auto resumer = std::move(WaitAccess::resumer(*node));
    WaitAccess::done(*node);
    node.reset();
    resumer.reset();
  }
}

void WaitList::push_back(std::shared_ptr<WaitNode> node) {
  WaitNode* n = node.get();
  n->self_ = std::move(node);
  n->prev_ = tail_;
  n->next_ = nullptr;
  if (tail_) {
    tail_->next_ = n;
  } else {
    head_ = n;
  }
  tail_ = n;
  ++size_;
}

std::shared_ptr<WaitNode> WaitList::unlink(WaitNode& node) noexcept {
  if (node.prev_) {
    node.prev_->next_ = node.next_;
  } else {
    head_ = node.next_;
  }
  if (node.next_) {
    node.next_->prev_ = node.prev_;
  } else {
    tail_ = node.prev_;
  }
  node.prev_ = node.next_ = nullptr;
  --size_;
  return std::move(node.self_);
}

void WaitList::wake(WaitNode& node) {
  auto self = unlink(node);
  node.state_ = WaitNode::State::Woken;
  WaitAccess::resume(std::move(self));
}

WaitLock::WaitLock(std::mutex& mu) : mu_(mu) {
  mu_.lock();
  ++tl_deferred.depth;
}

WaitLock::~WaitLock() {
  mu_.unlock();
  if (--tl_deferred.depth == 0 && !tl_deferred.nodes.empty()) {
    auto nodes = std::move(tl_deferred.nodes);
    tl_deferred.nodes.clear();
    for (auto& node : nodes) WaitAccess::resume(std::move(node));
  }
}

Task<void> wait(WaitList& list, std::shared_ptr<WaitNode> node) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      InitiateWait{}, asio::use_awaitable, &list, std::move(node));
}

void wait_blocking(WaitList& list, std::shared_ptr<WaitNode> node,
                   std::unique_lock<std::mutex>& lock) {
  std::condition_variable cv;
  WaitAccess::resumer(*node) = std::make_unique<BlockingResumer>(cv);
  WaitAccess::park(list, node);
  cv.wait(lock, [&] { return WaitAccess::woken(*node); });
  WaitAccess::done(*node);
  WaitAccess::resumer(*node).reset();
}

}  // namespace varnok_framework::detail
