#include "communication_core/p2p/transport_tcp_thread/tcp_reactor.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <thread>

#include "communication_core/p2p/transport_tcp_thread/tcp_inbound.h"
#include "communication_core/p2p/transport_tcp_thread/tests/tcp_test_support.h"
#include "testing/poll.h"

namespace communication_core::p2p::tcp {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using varnok_framework::OneshotReceiver;

constexpr auto kWait = 10s;

// Collects delivered messages; can refuse messages that start with "bad".
class CollectingSink final : public TcpInboundSink {
 public:
  std::expected<void, std::string> on_message(std::string_view peer, TcpLane lane, Bytes message) override {
    std::lock_guard lock(mu_);
    if (message.as_string_view().starts_with("bad")) return std::unexpected(std::string("refused by sink"));
    messages_.push_back({std::string(peer), lane, std::string(message.as_string_view())});
    cv_.notify_all();
    return {};
  }
  struct Msg {
    std::string peer;
    TcpLane lane;
    std::string body;
  };
  std::vector<Msg> wait_for(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kWait, [&] { return messages_.size() >= n; })) << messages_.size();
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> messages_;
};

// One reactor on a thread of the test, with its close events and a way to add connections.
class ReactorRig {
 public:
  explicit ReactorRig(TcpReactorWaitMode mode = TcpReactorWaitMode::EventDriven) {
    auto [close_tx, close_rx] = varnok_framework::mpsc_unbounded<TcpCloseEvent>();
    close_rx_.emplace(std::move(close_rx));
    auto [handle, loop] = new_tcp_reactor({.wait_mode = mode,
                                           .chunk_data_bytes = 65536,
                                           .inbound = sink,
                                           .metrics = metrics,
                                           .close_tx = std::move(close_tx),
                                           .is_running = [this] { return running.load(); }});
    handle_ = handle;
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([loop = std::move(loop), started = std::move(started), this]() mutable {
      result_ = loop.run(started);
    });
    EXPECT_EQ(ready.wait_for(kWait), std::future_status::ready);
  }
  ~ReactorRig() {
    if (handle_) (void)handle_->send_cmd(TcpShutdownCmd{});
    if (thread_.joinable()) thread_.join();
  }

  // Hands `fd` to the reactor as lane connection `uid` of `peer`; returns its sender.
  TcpConnectionSender add(TcpFd fd, uint64_t uid, std::string peer, TcpLane lane = TcpLane::Control0) {
    auto queue = TcpSendQueue::create();
    auto ready = std::make_shared<std::atomic<bool>>(false);
    auto writer = std::make_shared<TcpLaneWriter>();
    auto [ack_tx, ack_rx] = varnok_framework::oneshot<TcpAck>();
    auto sent = handle_->send_cmd(TcpAddConnection{.socket = std::move(fd),
                                                   .conn_uid = uid,
                                                   .lane = lane,
                                                   .queue = queue,
                                                   .ready_queued = ready,
                                                   .writer = writer,
                                                   .direction = {"node-a", "node-b"},
                                                   .peer = peer,
                                                   .label = fmt::format("{}:{}", peer, as_str(lane)),
                                                   .peer_gen = {peer, 7},
                                                   .local_id = "node-a",
                                                   .close_ack = std::nullopt,
                                                   .ack = std::move(ack_tx)});
    EXPECT_TRUE(sent) << sent.error();
    last_ack = wait_ack(ack_rx);
    return TcpConnectionSender{
        .queue = queue, .ready_queued = ready, .reactor = handle_, .conn_uid = uid, .writer = std::move(writer)};
  }

  static TcpAck wait_ack(OneshotReceiver<TcpAck>& rx) {
    TcpAck ack = std::unexpected(std::string("no ack"));
    (void)varnok_testing::eventually(
        [&] {
          auto v = rx.try_recv();
          if (v) ack = std::move(*v);
          return v.has_value();
        },
        kWait, 1ms);
    return ack;
  }

  std::optional<TcpCloseEvent> next_close() {
    std::optional<TcpCloseEvent> out;
    (void)varnok_testing::eventually(
        [&] {
          auto ev = close_rx_->try_recv();
          if (ev) out = std::move(*ev);
          return ev.has_value();
        },
        kWait, 1ms);
    return out;
  }
  bool no_close_event() { return !close_rx_->try_recv().has_value(); }

  std::expected<void, std::string> join() {
    thread_.join();
    return result_;
  }

  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  std::atomic<bool> running{true};
  std::shared_ptr<TcpReactorHandle> handle_;
  TcpAck last_ack;

 private:
  std::optional<varnok_framework::Receiver<TcpCloseEvent>> close_rx_;
  std::thread thread_;
  std::expected<void, std::string> result_;
};

// Both ends of a socket pair on one reactor: what one end's sender queues, the other end reads.
TEST(TcpReactor, MessagesCrossBetweenTwoConnectionsInBothModes) {
  for (auto mode : {TcpReactorWaitMode::EventDriven, TcpReactorWaitMode::BusyPoll}) {
    ReactorRig rig(mode);
    auto [a, b] = socket_pair();
    auto to_b = rig.add(std::move(a), 1, "node-b", TcpLane::Bulk0);
    auto to_a = rig.add(std::move(b), 2, "node-a", TcpLane::Bulk0);
    ASSERT_TRUE(to_b.enqueue(item_of(split_parts(pattern(1, 300000), {1000, 200000}))));
    ASSERT_TRUE(to_a.enqueue(item_of({Bytes::copy_from(std::string_view("pong"))})));
    auto got = rig.sink->wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.body.size() < y.body.size(); });
    // The peer shown is the one the receiving connection was established with.
    EXPECT_EQ(got[0].peer, "node-b");
    EXPECT_EQ(got[0].body, "pong");
    EXPECT_EQ(got[1].peer, "node-a");
    EXPECT_EQ(got[1].lane, TcpLane::Bulk0);
    EXPECT_EQ(got[1].body, pattern(1, 300000));
    EXPECT_EQ(std::get<1>(rig.metrics->totals("send_enqueued")), 2u);
  }
}

TEST(TcpReactor, ConcurrentSendersLoseNothingAndKeepTheirOrder) {
  ReactorRig rig;
  auto [a, b] = socket_pair();
  auto sender = rig.add(std::move(a), 1, "node-b");
  rig.add(std::move(b), 2, "node-a");
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Mostly small, every 50th spans several chunks.
        const size_t len = i % 50 == 0 ? 200000 : 20 + i % 300;
        std::string body = fmt::format("{}:{}:", t, i) + pattern(t * kPerThread + i, len);
        ASSERT_TRUE(sender.enqueue(item_of({Bytes::from_string(std::move(body))})));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto got = rig.sink->wait_for(kThreads * kPerThread);
  ASSERT_EQ(got.size(), size_t{kThreads * kPerThread});
  std::vector<int> next(kThreads, 0);
  for (const auto& m : got) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(m.body.c_str(), "%d:%d:", &t, &i), 2);
    const size_t len = i % 50 == 0 ? 200000 : 20 + i % 300;
    EXPECT_EQ(m.body, fmt::format("{}:{}:", t, i) + pattern(t * kPerThread + i, len));
    // Small messages keep their sender's order; a multi-chunk one may be overtaken.
    if (len < 65536) {
      EXPECT_GE(i, next[t]) << t;
      next[t] = i;
    }
  }
  EXPECT_EQ(sender.queue->len(), 0u);
}

// The far end of a lane read by the test itself, through the receiver's own parser.
class RawFarEnd {
 public:
  explicit RawFarEnd(TcpFd fd) : fd_(std::move(fd)) {}
  // Reads whatever has arrived; the bodies of the messages completed so far, in order.
  const std::vector<std::string>& read_now() {
    for (;;) {
      std::span<std::byte> space = buf_.prepare(65536);
      const ssize_t n = ::read(fd_.get(), space.data(), space.size());
      if (n <= 0) break;
      buf_.commit(static_cast<size_t>(n));
      EXPECT_TRUE(parser_.parse_frames(buf_, [this](Bytes m) -> std::expected<void, std::string> {
        got_.emplace_back(m.as_string_view());
        return {};
      }));
    }
    return got_;
  }

 private:
  TcpFd fd_;
  TcpReadBuffer buf_;
  TcpInboundAssembler parser_{65536};
  std::vector<std::string> got_;
};

TEST(TcpReactor, SenderWritesAnIdleLaneItselfAndTheReactorFinishesWhatTheSocketRefused) {
  for (auto mode : {TcpReactorWaitMode::EventDriven, TcpReactorWaitMode::BusyPoll}) {
    ReactorRig rig(mode);
    auto [a, b] = socket_pair();
    auto sender = rig.add(std::move(a), 1, "node-b");
    RawFarEnd far(std::move(b));
    const bool event_driven = mode == TcpReactorWaitMode::EventDriven;
    // A parked reactor holds no lane, and nothing waits on this one: the sender writes the message
    // itself, and it is on the socket when the call returns. (A busy-polling reactor may hold the
    // lane for a moment, and the message then goes through its queue.)
    if (event_driven) {
      ASSERT_TRUE(varnok_testing::eventually([&] { return rig.handle_->parked(); }, kWait));
    }
    ASSERT_TRUE(sender.enqueue(item_of({Bytes::copy_from(std::string_view("first"))})));
    if (event_driven) {
      EXPECT_EQ(far.read_now(), std::vector<std::string>{"first"});
    }
    // Far more than the socket holds: the sender leaves the rest pending, what comes after it
    // waits behind it, and the reactor writes both as the far end reads.
    const std::string big = pattern(9, 4 << 20);
    ASSERT_TRUE(sender.enqueue(item_of({Bytes::copy_from(std::string_view(big))})));
    std::vector<std::string> expected{"first"};
    for (int i = 0; i < 5; ++i) {
      expected.push_back(fmt::format("small {}", i));
      ASSERT_TRUE(sender.enqueue(item_of({Bytes::copy_from(std::string_view(expected.back()))})));
    }
    expected.insert(expected.begin() + 1, big);
    // The writer interleaves chunks of a lane's messages, so the small ones complete first.
    std::rotate(expected.begin() + 1, expected.begin() + 2, expected.end());
    EXPECT_TRUE(varnok_testing::eventually([&] { return far.read_now().size() == expected.size(); }, kWait));
    EXPECT_EQ(far.read_now(), expected);
    EXPECT_EQ(std::get<1>(rig.metrics->totals("send_enqueued")), 7u);
    EXPECT_TRUE(rig.no_close_event());
  }
}

TEST(TcpReactor, FailedWriteOfASenderClosesTheLaneWithItsError) {
  ReactorRig rig;
  auto [a, b] = socket_pair();
  const int fd = a.get();
  auto sender = rig.add(std::move(a), 1, "node-b");
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  // Taken, as a queued message would be; the lane then ends with the write's error.
  ASSERT_TRUE(sender.enqueue(item_of({Bytes::copy_from(std::string_view("lost"))})));
  auto ev = rig.next_close();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->conn_uid, 1u);
  ASSERT_TRUE(ev->error);
  EXPECT_EQ(*ev->error,
            "tcp direct write failed: lane=control0, peer=node-b, err=tcp reactor batched write failed: lane=control0, "
            "peer=node-b, err=Broken pipe");
  auto refused = sender.enqueue(item_of({Bytes::copy_from(std::string_view("late"))}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tcp send queue closed");
}

// Messages and the end of the stream reported by one readiness event: every message is delivered
// and the end is seen, although no read came back short of data before it.
TEST(TcpReactor, EndOfStreamBehindTheLastMessagesIsSeen) {
  ReactorRig rig;
  auto [a, b] = socket_pair();
  std::string stream;
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    const std::string body = fmt::format("message {}", seq);
    const auto len = static_cast<uint32_t>(body.size());
    const auto prefix = tcp_chunk_frame_prefix({.seq = seq, .total_len = len, .offset = 0, .chunk_len = len});
    stream.append(reinterpret_cast<const char*>(prefix.data()), prefix.size());
    stream += body;
  }
  ASSERT_EQ(::write(b.get(), stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  b.reset();
  rig.add(std::move(a), 1, "node-b");
  auto got = rig.sink->wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].body, "message 3");
  auto ev = rig.next_close();
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->error) << *ev->error;
}

TEST(TcpReactor, CloseCommandEndsBothSidesAndRefusesLaterSends) {
  ReactorRig rig;
  auto [a, b] = socket_pair();
  auto sender = rig.add(std::move(a), 1, "node-b");
  rig.add(std::move(b), 2, "node-a");
  ASSERT_TRUE(sender.reactor->send_cmd(TcpCloseCmd{1, "test"}));
  std::vector<uint64_t> closed;
  for (int i = 0; i < 2; ++i) {
    auto ev = rig.next_close();
    ASSERT_TRUE(ev);
    EXPECT_FALSE(ev->error) << *ev->error;  // the other end sees a clean end of stream
    closed.push_back(ev->conn_uid);
  }
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(sender.queue->is_closed());
  auto refused = sender.enqueue(item_of({Bytes::copy_from(std::string_view("late"))}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tcp send queue closed");
  // Closing again does nothing: the next close event is that of a later connection.
  ASSERT_TRUE(sender.reactor->send_cmd(TcpCloseCmd{1, "again"}));
  auto [c, d] = socket_pair();
  rig.add(std::move(c), 3, "node-b");
  ASSERT_TRUE(sender.reactor->send_cmd(TcpCloseCmd{3, "later"}));
  auto later = rig.next_close();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->conn_uid, 3u);
}

TEST(TcpReactor, BadInputClosesOnlyThatConnectionWithItsError) {
  struct Case {
    std::string name;
    std::string bytes;
    bool close_writer;
    std::string error;
  };
  const std::string direction = "direction=ConnectionDirection { from: \"node-a\", to: \"node-b\" }";
  const std::string half_frame = std::string("\0\0\0\x30VKWS", 8) + std::string(2, 'x');
  const std::string bad_message = std::string("\0\0\0\x1bVKWS\x01\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0\x03\0\0\0bad", 31);
  const Case cases[] = {
      {"eof inside a frame", half_frame, true,
       "tcp reactor read eof mid-frame: lane=control0, peer=node-b, " + direction + ", read_buf_len=10, in_active=0"},
      {"short frame", std::string("\0\0\0\x05", 4), false, "tcp frame too short: len=5 (min 24)"},
      {"sink refuses", bad_message, false, "refused by sink"},
  };
  for (const auto& c : cases) {
    ReactorRig rig;
    auto [a, b] = socket_pair();
    auto [keep_a, keep_b] = socket_pair();
    rig.add(std::move(a), 1, "node-b");
    rig.add(std::move(keep_a), 2, "node-c");
    ASSERT_EQ(::write(b.get(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    if (c.close_writer) b.reset();
    auto ev = rig.next_close();
    ASSERT_TRUE(ev) << c.name;
    EXPECT_EQ(ev->conn_uid, 1u) << c.name;
    EXPECT_EQ(ev->label, "node-b:control0") << c.name;
    ASSERT_TRUE(ev->error) << c.name;
    EXPECT_EQ(*ev->error, c.error) << c.name;
    EXPECT_TRUE(rig.no_close_event()) << c.name;
  }
}

TEST(TcpReactor, RegistrationFailureAnswersTheAckAndKeepsNoRecord) {
  ReactorRig rig;
  // epoll refuses regular files.
  TcpFd file(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  rig.add(std::move(file), 5, "node-b");
  ASSERT_FALSE(rig.last_ack);
  EXPECT_TRUE(rig.last_ack.error().starts_with("tcp reactor register failed")) << rig.last_ack.error();
  ASSERT_TRUE(rig.handle_->send_cmd(TcpCloseCmd{5, "none"}));
  ASSERT_TRUE(rig.handle_->send_cmd(TcpShutdownCmd{}));
  EXPECT_TRUE(rig.join());
  EXPECT_TRUE(rig.no_close_event());
}

TEST(TcpReactor, ShutdownAndLastHandleGoingCloseEveryConnection) {
  for (bool drop_handle : {false, true}) {
    ReactorRig rig;
    std::vector<TcpFd> peers;
    for (uint64_t uid = 1; uid <= 3; ++uid) {
      auto [a, b] = socket_pair();
      rig.add(std::move(a), uid, "node-b");
      peers.push_back(std::move(b));
    }
    if (drop_handle) {
      rig.handle_.reset();
    } else {
      ASSERT_TRUE(rig.handle_->send_cmd(TcpShutdownCmd{}));
    }
    EXPECT_TRUE(rig.join());
    for (int i = 0; i < 3; ++i) {
      auto ev = rig.next_close();
      ASSERT_TRUE(ev) << drop_handle;
      EXPECT_FALSE(ev->error);
    }
    // The sockets went with the reactor.
    char c;
    EXPECT_EQ(::read(peers[0].get(), &c, 1), 0);
  }
}

TEST(TcpReactor, ShutdownPollerEndsTheLoop) {
  ReactorRig rig;
  auto [a, b] = socket_pair();
  rig.add(std::move(a), 1, "node-b");
  rig.running = false;
  EXPECT_TRUE(rig.join());  // looked at within a second even with nothing to do
  auto ev = rig.next_close();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->conn_uid, 1u);
}

TEST(TcpReactor, IdleConnectionGetsAPingAndStaysOpen) {
  ReactorRig rig;
  auto [a, b] = socket_pair();
  rig.add(std::move(a), 1, "node-b");
  const auto start = TcpClock::now();
  std::string got;
  EXPECT_TRUE(varnok_testing::eventually([&] {
    drain_into(b.get(), got);
    return got.size() >= 4;
  }, 30s));
  EXPECT_EQ(got, std::string(4, '\0'));
  EXPECT_GE(TcpClock::now() - start, 4s);
  EXPECT_TRUE(rig.no_close_event());
}

TEST(TcpReactor, SendingBeforeTheWakerExistsQueuesThenReportsIt) {
  auto [close_tx, close_rx] = varnok_framework::mpsc_unbounded<TcpCloseEvent>();
  auto [handle, loop] = new_tcp_reactor({.wait_mode = TcpReactorWaitMode::EventDriven,
                                         .chunk_data_bytes = 65536,
                                         .inbound = nullptr,
                                         .metrics = nullptr,
                                         .close_tx = std::move(close_tx),
                                         .is_running = {}});
  auto r = handle->send_cmd(TcpCloseCmd{1, "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tcp reactor waker not ready");
  // A busy-polling reactor that is not parked is never woken, so the waker is not needed.
  auto [close_tx2, close_rx2] = varnok_framework::mpsc_unbounded<TcpCloseEvent>();
  auto [busy, busy_loop] = new_tcp_reactor({.wait_mode = TcpReactorWaitMode::BusyPoll,
                                            .chunk_data_bytes = 65536,
                                            .inbound = nullptr,
                                            .metrics = nullptr,
                                            .close_tx = std::move(close_tx2),
                                            .is_running = {}});
  EXPECT_TRUE(busy->send_cmd(TcpCloseCmd{1, "x"}));
}

TEST(TcpReactor, SpawnedShardIsNamedAndEndsWithItsHandle) {
  auto [close_tx, close_rx] = varnok_framework::mpsc_unbounded<TcpCloseEvent>();
  auto handle = spawn_tcp_reactor(3, {.wait_mode = TcpReactorWaitMode::EventDriven,
                                      .chunk_data_bytes = 65536,
                                      .inbound = std::make_shared<CollectingSink>(),
                                      .metrics = nullptr,
                                      .close_tx = std::move(close_tx),
                                      .is_running = {}});
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_TRUE(*handle);
  handle->reset();
  // The thread held the last close-event sender: the channel closes when it has ended.
  EXPECT_TRUE(varnok_testing::eventually([&] {
    auto ev = close_rx.try_recv();
    return !ev && ev.error().kind == varnok_framework::TryRecvError::Kind::Closed;
  }, kWait));
}

}  // namespace
}  // namespace communication_core::p2p::tcp
