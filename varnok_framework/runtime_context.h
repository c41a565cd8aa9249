// Internal to the framework: the io_context of the runtime the calling thread belongs to, for
// waiters that must keep it alive (see wait_list.cpp), and the guard of a post into a runtime
// from a thread it does not own.
#pragma once

#include <memory>

namespace varnok_framework::detail {

// Shared with the caller, so that an executor taken from it stays valid after its runtime is
// gone; null on a thread that is neither a worker nor a blocking thread of a runtime.
std::shared_ptr<void> current_runtime_context();

// Whether a task parked on this thread resumes through the io_context `context`: true on a worker
// or blocking thread of that context's runtime (the task's strand), false elsewhere, as on the
// thread of a block_on_inline caller, whose task resumes through its own queue.
bool resumes_through(const std::shared_ptr<void>& context) noexcept;

// Whether this thread, a worker of a runtime, runs task handlers it took over outside the loop of
// that runtime's io_context (the spinning worker does): it drives tasks as much as inside it.
bool runs_handed_over_work() noexcept;

// Held around a post from a thread that may not belong to a runtime into the io_context `context`
// of that runtime (as current_runtime_context() gave it; null for none), when the post goes
// `into_context` (see resumes_through; otherwise the guard is simply open). Open while that
// runtime has not begun to shut its io_context down, which then waits for the guard to go. Closed
// after: the post must not be made (asio's shutdown must not run beside it), and the handler is
// dropped instead, before `context`; the shutdown would have destroyed it unrun all the same,
// ending its task as Cancelled.
class ForeignPost {
 public:
  ForeignPost(const std::shared_ptr<void>& context, bool into_context) noexcept;
  ~ForeignPost();
  ForeignPost(const ForeignPost&) = delete;
  ForeignPost& operator=(const ForeignPost&) = delete;
  bool open() const noexcept { return open_; }

 private:
  void* counted_ = nullptr;  // the io_context this guard counts itself in
  bool open_ = true;
};

}  // namespace varnok_framework::detail
