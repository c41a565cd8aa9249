#include "communication_core/p2p/transport_tcp_thread/tcp_reactor_handle.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "varnok_util/log/log.h"

namespace communication_core::p2p::tcp {

void TcpFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<std::shared_ptr<TcpReactorWaker>, std::string> TcpReactorWaker::create() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("eventfd failed: {}", std::strerror(errno)));
  return std::shared_ptr<TcpReactorWaker>(new TcpReactorWaker(TcpFd(fd)));
}

std::expected<void, std::string> TcpReactorWaker::wake() const {
  const uint64_t one = 1;
  for (;;) {
    if (::write(fd_.get(), &one, sizeof one) == sizeof one) return {};
    // A full counter (EAGAIN) already guarantees a pending wake-up.
    if (errno == EAGAIN) return {};
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

void TcpReactorWaker::drain() const {
  uint64_t count;
  while (::read(fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

std::expected<void, std::string> TcpReactorWakeState::wake() const {
  const std::shared_ptr<TcpReactorWaker>* waker = waker_.get();
  if (waker == nullptr) return std::unexpected(std::string("tcp reactor waker not ready"));
  if (auto woken = (*waker)->wake(); !woken) {
    return std::unexpected(fmt::format("tcp reactor wake failed: {}", woken.error()));
  }
  return {};
}

namespace {
// The wake state of the reactor running on this thread, if any.
thread_local const TcpReactorWakeState* own_reactor = nullptr;
}  // namespace

TcpReactorWakeState::OwnThread::OwnThread(const TcpReactorWakeState& state)
    : previous_(std::exchange(own_reactor, &state)) {}

TcpReactorWakeState::OwnThread::~OwnThread() { own_reactor = previous_; }

std::expected<void, std::string> TcpReactorWakeState::wake_if_needed() const {
  // A busy-polling reactor that is not about to block finds the work on its next turn, and so
  // does a reactor whose own thread queued it (an answer sent while it dispatches a message).
  if ((!event_driven_ && !parked()) || own_reactor == this) return {};
  return wake();
}

std::expected<void, std::string> TcpReactorHandle::send_cmd(TcpReactorCmd cmd) {
  if (!cmd_tx_.send(std::move(cmd))) {
    return std::unexpected(std::string("tcp reactor cmd send failed: channel closed"));
  }
  return wake_state_->wake_if_needed();
}

std::expected<void, std::string> TcpReactorHandle::send_ready(uint64_t conn_uid) {
  if (!ready_tx_.send(conn_uid)) {
    return std::unexpected(std::string("tcp reactor send_ready send failed: channel closed"));
  }
  return wake_state_->wake_if_needed();
}

std::expected<void, std::string> TcpConnectionSender::enqueue(TcpSendItem item) const {
  switch (writer->try_send_now(item, *queue, *ready_queued)) {
    case TcpLaneWriter::Direct::Sent:
      return {};
    case TcpLaneWriter::Direct::Failed:
      if (auto notified = reactor->send_ready(conn_uid); !notified) {
        VARNOK_WARN("communication_core::p2p::transport_tcp_thread",
                    "tcp thread sender could not report a failed write to its reactor: conn_uid={}, err={}", conn_uid,
                    notified.error());
      }
      return {};
    case TcpLaneWriter::Direct::Queue:
      break;
  }
  if (!queue->push(std::move(item))) return std::unexpected(std::string("tcp send queue closed"));
  if (ready_queued->exchange(true, std::memory_order_acq_rel)) return {};
  if (auto notified = reactor->send_ready(conn_uid); !notified) {
    // The triplet is queued: reporting failure would invite a second copy. The item leaves with
    // the next notice that reaches the reactor.
    ready_queued->store(false, std::memory_order_release);
    VARNOK_WARN("communication_core::p2p::transport_tcp_thread", "tcp thread sender queued an item but could not notify its reactor: "
                "conn_uid={}, err={}",
                conn_uid, notified.error());
  }
  return {};
}

void TcpConnection::close(std::string_view) const {
  closer->queue->close_and_drain();
  // The reactor may be gone already; the socket then went with it.
  (void)closer->reactor->send_cmd(TcpCloseCmd{closer->conn_uid, "tcp lane closer"});
}

}  // namespace communication_core::p2p::tcp
