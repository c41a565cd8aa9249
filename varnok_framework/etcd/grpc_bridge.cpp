#include "varnok_framework/etcd/grpc_bridge.h"

#include <pthread.h>

#include <boost/asio/this_coro.hpp>

namespace varnok_framework::etcd::detail {

std::shared_ptr<CqDriver> CqDriver::start() {
  std::shared_ptr<CqDriver> driver(new CqDriver());
  driver->thread_ = std::thread([self = driver] {
    pthread_setname_np(pthread_self(), "varnok-etcd-cq");
    void* tag = nullptr;
    bool ok = false;
    while (self->cq_.Next(&tag, &ok)) {
      { GrpcHandOver handed_over; }
      static_cast<CqTag*>(tag)->complete(ok);
    }
  });
  return driver;
}

void CqDriver::shutdown() {
  cq_.Shutdown();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

bool StreamBase::begin_op() {
  std::lock_guard lock(mu_);
  if (closing_ || finish_started_) return false;
  ++pending_;
  return true;
}

void StreamBase::op_done() {
  std::unique_lock lock(mu_);
  --pending_;
  finish_if_idle(lock);
}

void StreamBase::close() {
  std::unique_lock lock(mu_);
  if (closing_) return;
  closing_ = true;
  ctx.TryCancel();
  finish_if_idle(lock);
}

namespace {

// Holds a closed stream until gRPC has finished it.
class ReleaseTag final : public CqTag {
 public:
  explicit ReleaseTag(std::shared_ptr<StreamBase> stream) : stream_(std::move(stream)) {}
  void complete(bool) override { delete this; }

 private:
  std::shared_ptr<StreamBase> stream_;
};

}  // namespace

void StreamBase::finish_if_idle(std::unique_lock<std::mutex>& lock) {
  if (!closing_ || pending_ != 0 || finish_started_) return;
  finish_started_ = true;
  lock.unlock();
  auto* tag = new ReleaseTag(shared_from_this());
  GrpcHandOver handing_over;
  start_finish(&status_, tag);
}

asio::awaitable<std::optional<grpc::Status>> StreamBase::finish() {
  {
    std::lock_guard lock(mu_);
    if (finish_started_ || pending_ != 0) co_return std::nullopt;
    finish_started_ = true;
  }
  co_await await_tag(shared_from_this(), &ctx,
                     [this](void* tag) { start_finish(&status_, tag); });
  co_return status_;
}

}  // namespace varnok_framework::etcd::detail
