// The records shared between a TCP reactor thread and the rest of the transport: the reactor's
// handle (command and ready channels, eventfd waker, park flag), the commands it accepts, the close
// event it reports, and what a sender and a closer of one lane connection hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "communication_core/p2p/tier_snapshot/tier_records.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_lane.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_send_queue.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_writer.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/sync.h"

namespace communication_core::p2p::tcp {

// An owned file descriptor, closed on destruction.
class TcpFd {
 public:
  TcpFd() = default;
  explicit TcpFd(int fd) : fd_(fd) {}
  TcpFd(TcpFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TcpFd& operator=(TcpFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~TcpFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The node ids of the side that opened a connection and of the side that accepted it.
struct ConnectionDirection {
  std::string from;
  std::string to;

  bool operator==(const ConnectionDirection&) const = default;
};

using TcpAck = std::expected<void, std::string>;

}  // namespace communication_core::p2p::tcp

// Debug form, as lane errors print it.
template <>
struct fmt::formatter<communication_core::p2p::tcp::ConnectionDirection> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const communication_core::p2p::tcp::ConnectionDirection& d, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "ConnectionDirection {{ from: \"{}\", to: \"{}\" }}", d.from, d.to);
  }
};

namespace communication_core::p2p::tcp {

// Wakes a reactor blocked in its readiness wait (an eventfd registered under token 0).
class TcpReactorWaker {
 public:
  static std::expected<std::shared_ptr<TcpReactorWaker>, std::string> create();
  int fd() const { return fd_.get(); }
  std::expected<void, std::string> wake() const;
  void drain() const;

 private:
  explicit TcpReactorWaker(TcpFd fd) : fd_(std::move(fd)) {}
  TcpFd fd_;
};

struct TcpAddConnection {
  TcpFd socket;  // connected, non-blocking
  uint64_t conn_uid = 0;
  TcpLane lane = TcpLane::Control0;
  std::shared_ptr<TcpSendQueue> queue;
  std::shared_ptr<std::atomic<bool>> ready_queued;
  std::shared_ptr<TcpLaneWriter> writer;  // attached by the reactor before it acks
  ConnectionDirection direction;
  std::string peer;  // the node id every message on this connection must come from
  std::string label;
  PeerGen peer_gen;
  std::string local_id;
  std::optional<varnok_framework::OneshotSender<TcpAck>> close_ack;
  std::optional<varnok_framework::OneshotSender<TcpAck>> ack;
};

struct TcpCloseCmd {
  uint64_t conn_uid = 0;
  std::string reason;
};

struct TcpShutdownCmd {};

using TcpReactorCmd = std::variant<TcpAddConnection, TcpCloseCmd, TcpShutdownCmd>;

// Sent by a reactor when one of its lane connections has ended.
struct TcpCloseEvent {
  std::optional<varnok_framework::OneshotSender<TcpAck>> ack;
  std::string label;
  ConnectionDirection direction;
  TcpLane lane = TcpLane::Control0;
  PeerGen peer_gen;
  std::string local_id;
  uint64_t conn_uid = 0;
  std::optional<std::string> error;
};

// What a reactor shares with its senders for waking it; the reactor thread holds this, not the
// handle, so that releasing every handle closes its command channel.
class TcpReactorWakeState {
 public:
  explicit TcpReactorWakeState(bool event_driven) : event_driven_(event_driven) {}

  bool event_driven() const { return event_driven_; }
  bool parked() const { return parked_.load(std::memory_order_seq_cst); }
  void set_parked(bool parked) { parked_.store(parked, std::memory_order_seq_cst); }
  // Filled once by the reactor when it starts.
  void install_waker(std::shared_ptr<TcpReactorWaker> waker) { waker_.set(std::move(waker)); }
  std::expected<void, std::string> wake() const;
  // Wakes only when the reactor might be blocked: it is event-driven or has announced a park, and
  // the caller is not the reactor's own thread (which looks at its channels again before it waits).
  std::expected<void, std::string> wake_if_needed() const;
  // Marks the calling thread as this reactor's own for as long as the guard lives.
  class OwnThread {
   public:
    explicit OwnThread(const TcpReactorWakeState& state);
    ~OwnThread();
    OwnThread(const OwnThread&) = delete;
    OwnThread& operator=(const OwnThread&) = delete;

   private:
    const TcpReactorWakeState* previous_;
  };

 private:
  varnok_framework::OnceCell<std::shared_ptr<TcpReactorWaker>> waker_;
  const bool event_driven_;
  std::atomic<bool> parked_{false};
};

class TcpReactorHandle {
 public:
  TcpReactorHandle(varnok_framework::UnboundedSender<TcpReactorCmd> cmd_tx,
                   varnok_framework::UnboundedSender<uint64_t> ready_tx,
                   std::shared_ptr<TcpReactorWakeState> wake_state)
      : cmd_tx_(std::move(cmd_tx)), ready_tx_(std::move(ready_tx)), wake_state_(std::move(wake_state)) {}

  // Queues the command, then wakes the reactor when it is event-driven or parked.
  std::expected<void, std::string> send_cmd(TcpReactorCmd cmd);
  // Tells the reactor that `conn_uid` has queued items, waking it like `send_cmd`.
  std::expected<void, std::string> send_ready(uint64_t conn_uid);
  std::expected<void, std::string> wake() const { return wake_state_->wake(); }
  bool event_driven() const { return wake_state_->event_driven(); }
  bool parked() const { return wake_state_->parked(); }

 private:
  varnok_framework::UnboundedSender<TcpReactorCmd> cmd_tx_;
  varnok_framework::UnboundedSender<uint64_t> ready_tx_;
  std::shared_ptr<TcpReactorWakeState> wake_state_;
};

// What a sender needs to reach one lane connection.
struct TcpConnectionSender {
  std::shared_ptr<TcpSendQueue> queue;
  std::shared_ptr<std::atomic<bool>> ready_queued;
  std::shared_ptr<TcpReactorHandle> reactor;
  uint64_t conn_uid = 0;
  std::shared_ptr<TcpLaneWriter> writer;

  // Writes the item straight to the socket when the lane has nothing else to write (see
  // TcpLaneWriter); otherwise queues it and, when no ready notice is pending, sends one. A failure
  // after the item was queued leaves it queued (the reactor takes it with the next notice). A failed
  // direct write is reported to the reactor, which closes the lane with it, as a failed write of its
  // own would.
  std::expected<void, std::string> enqueue(TcpSendItem item) const;
};

// What closing one lane connection needs; the socket itself belongs to the reactor.
struct TcpLaneCloser {
  std::shared_ptr<TcpSendQueue> queue;
  std::shared_ptr<TcpReactorHandle> reactor;
  uint64_t conn_uid = 0;
};

// One registered lane connection.
struct TcpConnection {
  PeerGen peer_gen;
  TcpConnectionSender sender;
  std::shared_ptr<TcpLaneCloser> closer;

  // Closes the queue, drops what it holds and asks the reactor to close the socket. Never fails.
  void close(std::string_view reason) const;
};

}  // namespace communication_core::p2p::tcp
