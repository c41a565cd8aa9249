#include "communication_core/p2p/transport_tcp_thread/tcp_reactor.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "varnok_framework/spin_window.h"
#include "varnok_util/log/log.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_inbound.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_writer.h"

namespace communication_core::p2p::tcp {

namespace {

using varnok_framework::Bytes;
using varnok_framework::TryRecvError;

constexpr uint64_t kWakerToken = 0;
constexpr size_t kEventBuffer = 1024;
constexpr size_t kReadFreeSpace = 65536;
constexpr size_t kInitialReadBuffer = 8192;
constexpr std::chrono::seconds kLongestWait{1};

constexpr uint32_t kReadable = EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLET;

std::string os_error(int err) { return std::strerror(err); }

struct TcpReactorConn {
  TcpReactorConn(TcpAddConnection&& cmd, int epoll_fd, size_t chunk_data_bytes,
                 std::shared_ptr<TcpThreadMetrics> metrics, bool event_driven)
      : socket(std::move(cmd.socket)),
        conn_uid(cmd.conn_uid),
        lane(cmd.lane),
        queue(std::move(cmd.queue)),
        ready_queued(std::move(cmd.ready_queued)),
        writer(std::move(cmd.writer)),
        direction(std::move(cmd.direction)),
        peer(std::move(cmd.peer)),
        label(std::move(cmd.label)),
        peer_gen(std::move(cmd.peer_gen)),
        local_id(std::move(cmd.local_id)),
        close_ack(std::move(cmd.close_ack)),
        read_buf(kInitialReadBuffer),
        inbound(chunk_data_bytes) {
    writer->attach({.fd = socket.get(),
                    .epoll_fd = epoll_fd,
                    .readable_events = kReadable,
                    .token = conn_uid + 1,
                    .lane = lane,
                    .chunk_data_bytes = chunk_data_bytes,
                    .peer = peer,
                    .metrics = std::move(metrics),
                    .event_driven = event_driven,
                    .now = TcpClock::now()});
  }
  // Senders stop writing before the socket closes.
  ~TcpReactorConn() { writer->detach(); }
  TcpReactorConn(const TcpReactorConn&) = delete;
  TcpReactorConn& operator=(const TcpReactorConn&) = delete;

  TcpFd socket;
  uint64_t conn_uid;
  TcpLane lane;
  std::shared_ptr<TcpSendQueue> queue;
  std::shared_ptr<std::atomic<bool>> ready_queued;
  std::shared_ptr<TcpLaneWriter> writer;
  ConnectionDirection direction;
  std::string peer;
  std::string label;
  PeerGen peer_gen;
  std::string local_id;
  std::optional<varnok_framework::OneshotSender<TcpAck>> close_ack;
  TcpReadBuffer read_buf;
  TcpInboundAssembler inbound;
};

// The verdict of reading or writing one connection.
struct ConnOutcome {
  bool progress = false;
  bool close = false;
  std::optional<std::string> error;

  void close_with(std::optional<std::string> e) {
    close = true;
    error = std::move(e);
  }
};

class Reactor {
 public:
  Reactor(TcpReactorConfig& config, varnok_framework::Receiver<TcpReactorCmd>& cmd_rx,
          varnok_framework::Receiver<uint64_t>& ready_rx, TcpReactorWakeState& wake_state)
      : config_(config), cmd_rx_(cmd_rx), ready_rx_(ready_rx), wake_state_(wake_state) {}

  std::expected<void, std::string> start() {
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return std::unexpected(fmt::format("tcp reactor epoll_create failed: {}", os_error(errno)));
    epoll_.reset(epfd);
    auto waker = TcpReactorWaker::create();
    if (!waker) return std::unexpected(waker.error());
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = kWakerToken;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, (*waker)->fd(), &ev) != 0) {
      return std::unexpected(fmt::format("tcp reactor waker register failed: {}", os_error(errno)));
    }
    waker_ = *waker;
    wake_state_.install_waker(waker_);
    return {};
  }

  std::expected<void, std::string> run() {
    VARNOK_INFO("communication_core::p2p::transport_tcp_thread", "tcp_thread reactor started: wait_mode={}", to_string(config_.wait_mode));
    events_.resize(kEventBuffer);
    last_activity_ = TcpClock::now();
    // A busy poll shares its CPU with whatever the scheduler queues there.
    varnok_framework::SpinYield idle_poll(TcpClock::now());
    for (;;) {
      if (!take_commands()) return shut_down();
      while (auto uid = ready_rx_.try_recv()) take_queued(*uid);
      if (config_.is_running && !config_.is_running()) return shut_down();
      if (auto rearmed = rearm_keepalives(); !rearmed) return fail(rearmed.error());
      if (event_driven()) event_driven_write_pass();
      const auto timeout = choose_wait();
      wake_state_.set_parked(timeout.count() != 0);
      if (timeout.count() != 0 && (cmd_rx_.len() > 0 || ready_rx_.len() > 0)) {
        wake_state_.set_parked(false);
        continue;
      }
      const int n = ::epoll_wait(epoll_.get(), events_.data(), static_cast<int>(events_.size()),
                                 static_cast<int>(timeout.count()));
      wake_state_.set_parked(false);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("tcp reactor poll failed: {}", os_error(errno)));
      }
      if (n == 0 && timeout.count() == 0) idle_poll.pace(TcpClock::now());
      for (int i = 0; i < n; ++i) handle_event(events_[i]);
    }
  }

 private:
  bool event_driven() const { return config_.wait_mode == TcpReactorWaitMode::EventDriven; }

  // False when the loop must shut down.
  bool take_commands() {
    for (;;) {
      auto cmd = cmd_rx_.try_recv();
      if (!cmd) return cmd.error().kind == TryRecvError::Kind::Empty;
      if (auto* add = std::get_if<TcpAddConnection>(&*cmd)) {
        add_connection(std::move(*add));
      } else if (auto* close = std::get_if<TcpCloseCmd>(&*cmd)) {
        close_conn(close->conn_uid, std::nullopt);
      } else {
        return false;
      }
    }
  }

  void add_connection(TcpAddConnection cmd) {
    epoll_event ev{};
    ev.events = kReadable;
    ev.data.u64 = cmd.conn_uid + 1;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, cmd.socket.get(), &ev) != 0) {
      std::string err = fmt::format("tcp reactor register failed: {}", os_error(errno));
      if (cmd.ack) cmd.ack->send(std::unexpected(std::move(err)));
      return;  // the socket and the close-ack sender go with the command
    }
    auto ack = std::move(cmd.ack);
    const uint64_t uid = cmd.conn_uid;
    auto conn = std::make_unique<TcpReactorConn>(std::move(cmd), epoll_.get(), config_.chunk_data_bytes,
                                                 config_.metrics, event_driven());
    conns_.insert_or_assign(uid, std::move(conn));
    if (ack) ack->send({});
  }

  void take_queued(uint64_t uid) {
    auto it = conns_.find(uid);
    if (it == conns_.end()) return;
    TcpReactorConn& conn = *it->second;
    // A sender's own write failed: the lane ends with that error.
    if (auto failure = conn.writer->take_failure()) {
      close_conn(uid, std::move(failure));
      return;
    }
    size_t taken_total = 0;
    for (;;) {
      const size_t taken = conn.writer->take_queued(*conn.queue, kReactorItemsPerPass);
      taken_total += taken;
      conn.ready_queued->store(false, std::memory_order_seq_cst);
      // An empty pass with items counted means a sender is still linking its item; it finds the
      // flag clear and sends the next notice itself.
      if (taken == 0 || conn.queue->len() == 0) break;
      if (conn.ready_queued->exchange(true, std::memory_order_seq_cst)) break;
    }
    if (taken_total == 0) return;
    last_activity_ = TcpClock::now();
    ConnOutcome outcome;
    write(conn, outcome, "tcp reactor eager write failed");
    finish(uid, outcome);
  }

  // `context` prefixes the writer's error; without it the error is taken as it is.
  void write(TcpReactorConn& conn, ConnOutcome& outcome, std::string_view context = {}) {
    report(conn, conn.writer->write(event_driven()), outcome, context);
  }

  void report(const TcpReactorConn& conn, const std::expected<bool, std::string>& wrote, ConnOutcome& outcome,
              std::string_view context = {}) {
    if (!wrote) {
      outcome.close_with(context.empty() ? wrote.error()
                                         : fmt::format("{}: lane={}, peer={}, err={}", context,
                                                       as_str(conn.lane), conn.peer, wrote.error()));
      return;
    }
    if (*wrote) outcome.progress = true;
  }

  void finish(uint64_t uid, const ConnOutcome& outcome) {
    if (outcome.progress) last_activity_ = TcpClock::now();
    if (outcome.close) close_conn(uid, outcome.error);
  }

  std::expected<void, std::string> rearm_keepalives() {
    const auto now = TcpClock::now();
    for (auto& [uid, conn] : conns_) {
      if (auto rearmed = conn->writer->rearm_keepalive(now); !rearmed) return rearmed;
    }
    return {};
  }

  void event_driven_write_pass() {
    uids_.clear();
    for (const auto& [uid, conn] : conns_) uids_.push_back(uid);
    for (uint64_t uid : uids_) {
      auto it = conns_.find(uid);
      if (it == conns_.end()) continue;
      ConnOutcome outcome;
      write(*it->second, outcome, "tcp reactor event-driven write failed");
      finish(uid, outcome);
    }
  }

  std::chrono::milliseconds choose_wait() const {
    const auto now = TcpClock::now();
    auto next_deadline = now + kLongestWait;
    bool writes_pending = false;
    for (const auto& [uid, conn] : conns_) {
      const TcpLaneWriter::WaitInfo info = conn->writer->wait_info();
      if (info.keepalive_deadline) next_deadline = std::min(next_deadline, *info.keepalive_deadline);
      if (!info.idle && (!event_driven() || !info.write_blocked)) writes_pending = true;
    }
    bool busy = writes_pending;
    if (!event_driven()) {
      busy = busy || ready_rx_.len() > 0 ||
             (!conns_.empty() && now - last_activity_ < kBusyPollActivityWindow);
    }
    if (busy || next_deadline <= now) return std::chrono::milliseconds(0);
    // Rounded up, so that a deadline less than a millisecond away is not polled for in a spin.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - now);
    return std::min<std::chrono::milliseconds>(wait, kLongestWait);
  }

  void handle_event(const epoll_event& ev) {
    if (ev.data.u64 == kWakerToken) {
      waker_->drain();
      return;
    }
    const uint64_t uid = ev.data.u64 - 1;
    auto it = conns_.find(uid);
    if (it == conns_.end()) return;
    TcpReactorConn& conn = *it->second;
    ConnOutcome outcome;
    // Errors and hang-ups surface through the read that follows them.
    if (ev.events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      read(conn, (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0, outcome);
    }
    if (!outcome.close && (ev.events & EPOLLOUT)) report(conn, conn.writer->on_writable(), outcome);
    finish(uid, outcome);
  }

  // Reads until the socket is drained. A read that fills less than the space offered has drained it
  // (bytes that arrive later raise a new edge), so no second call is needed to see it refuse, unless
  // the event reported an end or an error, which only a read that returns nothing or fails shows.
  void read(TcpReactorConn& conn, bool ended, ConnOutcome& outcome) {
    const DeliverMessage deliver = [this, &conn](Bytes message) {
      return config_.inbound->on_message(conn.peer, conn.lane, std::move(message));
    };
    for (;;) {
      std::span<std::byte> space = conn.read_buf.prepare(kReadFreeSpace);
      const ssize_t n = ::recv(conn.socket.get(), space.data(), space.size(), 0);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        outcome.close_with(fmt::format("tcp reactor read failed: lane={}, peer={}, direction={}, err={}",
                                       as_str(conn.lane), conn.peer, conn.direction, os_error(err)));
        return;
      }
      if (n == 0) {
        if (conn.read_buf.empty() && conn.inbound.open_messages() == 0) {
          outcome.close_with(std::nullopt);
        } else {
          outcome.close_with(fmt::format(
              "tcp reactor read eof mid-frame: lane={}, peer={}, direction={}, read_buf_len={}, in_active={}",
              as_str(conn.lane), conn.peer, conn.direction, conn.read_buf.size(), conn.inbound.open_messages()));
        }
        return;
      }
      conn.read_buf.commit(static_cast<size_t>(n));
      outcome.progress = true;
      if (auto parsed = conn.inbound.parse_frames(conn.read_buf, deliver); !parsed) {
        outcome.close_with(std::move(parsed.error()));
        return;
      }
      if (static_cast<size_t>(n) < space.size() && !ended) return;
    }
  }

  void close_conn(uint64_t uid, std::optional<std::string> error) {
    auto it = conns_.find(uid);
    if (it == conns_.end()) return;
    std::unique_ptr<TcpReactorConn> conn = std::move(it->second);
    conns_.erase(it);
    conn->queue->close_and_drain();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn->socket.get(), nullptr);
    // A close loop that has ended drops the event, and with it the ack sender.
    (void)config_.close_tx.send(TcpCloseEvent{.ack = std::move(conn->close_ack),
                                              .label = std::move(conn->label),
                                              .direction = conn->direction,
                                              .lane = conn->lane,
                                              .peer_gen = std::move(conn->peer_gen),
                                              .local_id = std::move(conn->local_id),
                                              .conn_uid = uid,
                                              .error = std::move(error)});
  }

  std::expected<void, std::string> shut_down() {
    uids_.clear();
    for (const auto& [uid, conn] : conns_) uids_.push_back(uid);
    for (uint64_t uid : uids_) close_conn(uid, std::nullopt);
    return {};
  }

  std::expected<void, std::string> fail(std::string error) {
    conns_.clear();
    return std::unexpected(std::move(error));
  }

  TcpReactorConfig& config_;
  varnok_framework::Receiver<TcpReactorCmd>& cmd_rx_;
  varnok_framework::Receiver<uint64_t>& ready_rx_;
  TcpReactorWakeState& wake_state_;
  TcpFd epoll_;
  std::shared_ptr<TcpReactorWaker> waker_;
  std::vector<epoll_event> events_;
  std::unordered_map<uint64_t, std::unique_ptr<TcpReactorConn>> conns_;
  std::vector<uint64_t> uids_;
  TcpClock::time_point last_activity_;
};

}  // namespace

std::expected<void, std::string> TcpReactorLoop::run(std::promise<void>& started) {
  const TcpReactorWakeState::OwnThread own(*wake_state_);
  Reactor reactor(config_, cmd_rx_, ready_rx_, *wake_state_);
  if (auto ok = reactor.start(); !ok) return ok;
  started.set_value();
  return reactor.run();
}

std::pair<std::shared_ptr<TcpReactorHandle>, TcpReactorLoop> new_tcp_reactor(TcpReactorConfig config) {
  auto [cmd_tx, cmd_rx] = varnok_framework::mpsc_unbounded<TcpReactorCmd>();
  auto [ready_tx, ready_rx] = varnok_framework::mpsc_unbounded<uint64_t>();
  auto wake_state =
      std::make_shared<TcpReactorWakeState>(config.wait_mode == TcpReactorWaitMode::EventDriven);
  auto handle = std::make_shared<TcpReactorHandle>(std::move(cmd_tx), std::move(ready_tx), wake_state);
  return {std::move(handle),
          TcpReactorLoop(std::move(config), std::move(cmd_rx), std::move(ready_rx), std::move(wake_state))};
}

std::expected<std::shared_ptr<TcpReactorHandle>, std::string> spawn_tcp_reactor(size_t shard,
                                                                                TcpReactorConfig config) {
  auto [handle, loop] = new_tcp_reactor(std::move(config));
  std::promise<void> started;
  std::future<void> started_future = started.get_future();
  std::string name = fmt::format("tcpthr_reactor_{}", shard);
  try {
    std::thread([loop = std::move(loop), started = std::move(started), name]() mutable {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      std::expected<void, std::string> result;
      try {
        result = loop.run(started);
      } catch (...) {
        result = std::unexpected(std::string("tcp reactor loop panicked"));
      }
      if (!result) VARNOK_WARN("communication_core::p2p::transport_tcp_thread", "tcp reactor exited with error: {}", result.error());
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("tcp reactor spawn failed: {}", e.what()));
  }
  if (started_future.wait_for(kReactorStartupWait) != std::future_status::ready) {
    return std::unexpected(std::string("tcp reactor startup wait failed: timed out"));
  }
  try {
    started_future.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("tcp reactor startup wait failed: report channel closed"));
  }
  return handle;
}

}  // namespace communication_core::p2p::tcp
