// The blocking bridge of the Python-facing methods: the method's task runs on the object's
// runtime while the calling thread waits with the interpreter lock given up. Every
// kSignalCheckPeriod the thread takes the lock back for a moment to run the interpreter's pending
// signal handlers; when one raises (the KeyboardInterrupt of Ctrl+C), the task is aborted and
// waited out, so nothing it borrowed is touched after the method returns, and the exception stays
// raised for the method to return (nullptr). A thread that drives async tasks is refused by the
// sync-to-async bridge (its misuse error) instead of blocking.
#pragma once

#include <chrono>
#include <expected>
#include <utility>

#include "varnok_framework/runtime.h"
#include "varnok_native/py/ref.h"
#include "varnok_util/run_async_from_sync.h"

namespace varnok_native {

inline constexpr std::chrono::milliseconds kSignalCheckPeriod{200};

// A blocking call was interrupted by a raising signal handler; its exception is pending.
struct Interrupted {};

template <class T>
using BridgeOutcome = std::expected<std::expected<T, varnok_util::SyncAsyncError>, Interrupted>;

namespace detail {
// Gives the lock up for its scope; `with_lock` takes it back for a call.
class GilReleased {
 public:
  GilReleased() noexcept : saved_(PyEval_SaveThread()) {}
  ~GilReleased() {
    PyEval_RestoreThread(saved_);
    py::apply_deferred_releases();
  }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

  bool signal_handler_raised() const noexcept {
    PyEval_RestoreThread(saved_);
    const bool raised = PyErr_CheckSignals() != 0;
    PyEval_SaveThread();
    return raised;
  }

 private:
  PyThreadState* saved_;
};
}  // namespace detail

// Called with the lock held; returns with it held.
template <class T>
BridgeOutcome<T> block_on(varnok_framework::Runtime& runtime, varnok_framework::Task<T> task) {
  std::optional<std::expected<T, varnok_util::SyncAsyncError>> outcome;
  {
    detail::GilReleased released;
    outcome = varnok_util::block_on_sync_async_bridge_interruptible(
        runtime, std::move(task), kSignalCheckPeriod, [&released] { return released.signal_handler_raised(); });
  }
  if (!outcome) return std::unexpected(Interrupted{});
  return std::move(*outcome);
}

}  // namespace varnok_native
