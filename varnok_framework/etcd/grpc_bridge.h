// Private to the etcd client: the bridge between gRPC's completion-queue API and Asio. One
// CqDriver thread drains a completion queue; each finished gRPC operation resumes its Asio
// handler on the handler's own executor. Cancelling the awaiting operation cancels the call.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_stream.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "varnok_framework/runtime_context.h"

namespace varnok_framework::etcd::detail {

namespace asio = boost::asio;

// One completion-queue event. The drain thread calls complete(ok) exactly once; the tag then
// owns its own deletion.
class CqTag {
 public:
  virtual ~CqTag() = default;
  virtual void complete(bool ok) = 0;
};

// gRPC hands a tag from the thread that starts an operation to the drain thread under its own
// locks, which ThreadSanitizer cannot see (the library is not built with it). In that build the
// hand-over also goes through a lock of ours: held across the start call, taken by the drain
// thread before complete(), so that the whole start call is ordered before the completion.
// Elsewhere it is nothing.
class GrpcHandOver {
 public:
#if defined(__SANITIZE_THREAD__)
  GrpcHandOver() : lock_(mutex()) {}

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> lock_;
#else
  GrpcHandOver() {}
#endif
};

// A completion queue and the thread that drains it. The thread keeps the driver alive until the
// queue is shut down and drained, so the owner may go first, even from the drain thread itself.
class CqDriver : public std::enable_shared_from_this<CqDriver> {
 public:
  static std::shared_ptr<CqDriver> start();
  grpc::CompletionQueue* cq() { return &cq_; }
  // Shuts the queue down and waits for the thread (detaches it when called from that thread).
  void shutdown();

 private:
  CqDriver() = default;
  grpc::CompletionQueue cq_;
  std::thread thread_;
};

// Told on the drain thread when a counted stream operation has completed.
class OpTracker {
 public:
  virtual void op_done() = 0;

 protected:
  ~OpTracker() = default;
};

template <class Handler>
class HandlerTag final : public CqTag {
 public:
  HandlerTag(Handler handler, std::shared_ptr<void> keep, OpTracker* tracker)
      : context_(varnok_framework::detail::current_runtime_context()),
        into_context_(varnok_framework::detail::resumes_through(context_)),
        handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))),
        keep_(std::move(keep)),
        tracker_(tracker) {}

  void complete(bool ok) override {
    if (tracker_ != nullptr) tracker_->op_done();
    // A refused or dropped post drops the handler unrun, and with it the awaiting task, which may
    // hold the last reference to the runtime's io_context: the context lives on here until the
    // handler and the executor below are gone.
    auto context = std::move(context_);
    auto ex = asio::get_associated_executor(handler_);
    std::unique_ptr<HandlerTag> self(this);
    const varnok_framework::detail::ForeignPost post(context, into_context_);
    if (!post.open()) return;  // the handler goes with `self`, before the context
    asio::post(ex, [self = std::move(self), ok]() mutable { self->resume(ok); });
  }

 private:
  void resume(bool ok) {
    asio::get_associated_cancellation_slot(handler_).clear();
    Handler handler = std::move(handler_);
    work_.reset();
    keep_.reset();
    std::move(handler)(ok);
  }

  std::shared_ptr<void> context_;  // the awaiting runtime's io_context, when it has one
  bool into_context_;              // the awaiting task resumes through context_ (a strand)
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  std::shared_ptr<void> keep_;
  OpTracker* tracker_;
};

// Waits for one gRPC operation: `start(tag)` hands the tag to gRPC. `keep` owns the context and
// every buffer the operation touches until gRPC gives the tag back; cancelling the wait cancels
// `ctx`, which ends the whole call. `tracker`, when set, is told on completion.
template <class Start>
asio::awaitable<bool> await_tag(std::shared_ptr<void> keep, grpc::ClientContext* ctx, Start start,
                                OpTracker* tracker = nullptr) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [keep = std::move(keep), ctx, start = std::move(start), tracker](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([keep, ctx](asio::cancellation_type) { ctx->TryCancel(); });
        }
        auto* tag = new HandlerTag<decltype(handler)>(std::move(handler), std::move(keep), tracker);
        GrpcHandOver handing_over;
        start(tag);
      },
      asio::use_awaitable);
}

// Shared state of one bidirectional stream call. At most one read and one write are in flight.
// close() cancels the call; Finish then runs in the background once no operation is in flight,
// and the state goes with the last tag.
class StreamBase : public OpTracker, public std::enable_shared_from_this<StreamBase> {
 public:
  virtual ~StreamBase() = default;

  std::shared_ptr<void> owner;  // keeps the client's completion queue alive
  grpc::ClientContext ctx;

  void close();
  void op_done() override;
  // Counts an operation about to start; false once the stream is closing or finished.
  bool begin_op();
  // The final status; nullopt when the stream cannot be finished now (another operation is in
  // flight or it is already finishing).
  asio::awaitable<std::optional<grpc::Status>> finish();

 protected:
  virtual void start_finish(grpc::Status* status, void* tag) = 0;

 private:
  void finish_if_idle(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  int pending_ = 0;
  bool closing_ = false;
  bool finish_started_ = false;
  grpc::Status status_;
};

template <class Req, class Resp>
class BidiStream final : public StreamBase {
 public:
  using ReaderWriter = grpc::ClientAsyncReaderWriter<Req, Resp>;

  // `prepare(ctx)` makes the call object (PrepareAsyncX on a stub); false when it cannot start.
  template <class Prepare>
  asio::awaitable<bool> start(Prepare prepare) {
    rw_ = prepare(&ctx);
    if (!begin_op()) co_return false;
    co_return co_await await_tag(shared_from_this(), &ctx,
                                 [this](void* tag) { rw_->StartCall(tag); }, this);
  }

  asio::awaitable<bool> write(const Req& req) {
    if (!begin_op()) co_return false;
    co_return co_await await_tag(shared_from_this(), &ctx,
                                 [this, &req](void* tag) { rw_->Write(req, tag); }, this);
  }

  // The next message, or nullopt when the stream has ended (finish() then tells why).
  asio::awaitable<std::optional<Resp>> read() {
    if (!begin_op()) co_return std::nullopt;
    read_buf_.Clear();
    bool ok = co_await await_tag(shared_from_this(), &ctx,
                                 [this](void* tag) { rw_->Read(&read_buf_, tag); }, this);
    if (!ok) co_return std::nullopt;
    co_return std::move(read_buf_);
  }

 private:
  void start_finish(grpc::Status* status, void* tag) override { rw_->Finish(status, tag); }

  std::unique_ptr<ReaderWriter> rw_;
  Resp read_buf_;
};

}  // namespace varnok_framework::etcd::detail
