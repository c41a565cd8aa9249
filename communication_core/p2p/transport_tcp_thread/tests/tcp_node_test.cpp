// Two TCP transport nodes in one process, connected on every lane over loopback TCP.
#include "communication_core/p2p/transport_tcp_thread/tcp_node.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "communication_core/p2p/transport_control/triplet.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_inbound_check.h"
#include "communication_core/p2p/transport_tcp_thread/tests/tcp_fake_env.h"
#include "communication_core/p2p/transport_tcp_thread/tests/tcp_test_support.h"
#include "testing/poll.h"
#include "varnok_framework/sync.h"

namespace communication_core::p2p::tcp {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using varnok_framework::Runtime;

constexpr auto kWait = 10s;
constexpr std::string_view kCommit = kTestCommit;

// A connected loopback TCP pair (client, server), both ends non-blocking.
std::pair<TcpFd, TcpFd> tcp_pair() {
  TcpFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  TcpFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  TcpFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  for (int fd : {client.get(), server.get()}) {
    set_nonblocking(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return {std::move(client), std::move(server)};
}

// The lane of the message being dispatched on this reactor thread.
thread_local TcpLane dispatching_lane = TcpLane::Control0;

// Records each dispatched body with the lane it came on. Shared with the sink: the reactor threads
// of a node end on their own after the node is gone and may still deliver to it.
class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  struct Msg {
    std::string peer;
    std::string body;
    int64_t verify;
    TcpLane lane;
  };
  // The checking sink, with the lane noted before the checks run.
  std::shared_ptr<TcpInboundSink> sink() {
    struct LaneNote final : TcpInboundSink {
      LaneNote(std::shared_ptr<Inbox> inbox) : check(std::string(kCommit), [inbox](auto peer, auto body, auto verify, auto) {
        inbox->add(std::string(peer), std::string(body.as_string_view()), static_cast<int64_t>(verify),
                   dispatching_lane);
      }) {}
      std::expected<void, std::string> on_message(std::string_view peer, TcpLane lane, Bytes m) override {
        dispatching_lane = lane;
        return check.on_message(peer, lane, std::move(m));
      }
      TcpInboundCheck check;
    };
    return std::make_shared<LaneNote>(shared_from_this());
  }
  void add(std::string peer, std::string body, int64_t verify, TcpLane lane) {
    std::lock_guard lock(mu_);
    msgs_.push_back({std::move(peer), std::move(body), verify, lane});
    cv_.notify_all();
  }
  std::vector<Msg> wait_for(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kWait, [&] { return msgs_.size() >= n; })) << msgs_.size();
    return msgs_;
  }
 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> msgs_;
};

SendBuf body_of(const std::string& s) { return SendBuf::from_bytes(Bytes::copy_from(std::string_view(s))); }

// Body length whose triplet is exactly `triplet_len` bytes.
size_t body_len_for_triplet(size_t triplet_len) {
  auto one = pack_triplet_buf(TransportHead{"a", std::string(kCommit)}, body_of("x"), 100);
  return triplet_len - (one->total_len() - 1);
}

class TcpNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(set_process_tcp_thread_tuning({.reactor_shard_count = 2,
                                               .wait_mode = TcpReactorWaitMode::EventDriven,
                                               .bulk_lane_count = std::nullopt,
                                               .control_lane_count = std::nullopt}));
  }

  void SetUp() override {
    rt_ = Runtime::create({.name = "tcp-node-test", .worker_threads = 2, .max_blocking_threads = 4});
    env_a_ = std::make_shared<FakeEnv>(*rt_, PeerGen{"a", 100});
    env_b_ = std::make_shared<FakeEnv>(*rt_, PeerGen{"b", 200});
    env_a_->set_member("b", 200);
    env_b_->set_member("a", 100);
    auto a = P2pTcpThreadNode::create(env_a_, {std::string(kCommit), inbox_a_->sink(), nullptr});
    auto b = P2pTcpThreadNode::create(env_b_, {std::string(kCommit), inbox_b_->sink(), nullptr});
    ASSERT_TRUE(a && b);
    a_ = *a;
    b_ = *b;
  }

  void TearDown() override {
    env_a_->shut_down();
    env_b_->shut_down();
    a_.reset();
    b_.reset();
    rt_->shutdown();
  }

  // Every active lane, opened by `a` to `b`.
  void connect_all_lanes() {
    for (TcpLane lane : all_lanes()) {
      auto [client, server] = tcp_pair();
      auto ua = rt_->block_on(a_->hand_over_lane(std::move(client), {"a", "b"}, lane, {"b", 200}, "a->b"));
      auto ub = rt_->block_on(b_->hand_over_lane(std::move(server), {"a", "b"}, lane, {"a", 100}, "a->b"));
      ASSERT_TRUE(ua && *ua && ub && *ub);
    }
    ASSERT_TRUE(a_->shared()->has_connected_pair_for_peer_gen("a", {"b", 200}));
    ASSERT_TRUE(b_->shared()->has_connected_pair_for_peer_gen("b", {"a", 100}));
  }

  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<FakeEnv> env_a_, env_b_;
  std::shared_ptr<Inbox> inbox_a_ = std::make_shared<Inbox>(), inbox_b_ = std::make_shared<Inbox>();
  std::shared_ptr<P2pTcpThreadNode> a_, b_;
};

TEST_F(TcpNodeTest, LanesCarryMessagesBothWaysChosenByLengthRoundRobin) {
  connect_all_lanes();
  const size_t control_max = body_len_for_triplet(65535);
  // (body, expected lane) in send order: control lanes in turn, bulk lanes in turn.
  std::vector<std::pair<std::string, TcpLane>> sends = {
      {pattern(1, 10), TcpLane::Control0},          {pattern(2, control_max), TcpLane::Control1},
      {pattern(3, control_max + 1), TcpLane::Bulk0}, {pattern(4, 20), TcpLane::Control2},
      {pattern(5, 3 << 20), TcpLane::Bulk1},         {pattern(6, 30), TcpLane::Control3},
      {pattern(7, 40), TcpLane::Control0},           {pattern(8, 70000), TcpLane::Bulk0},
  };
  for (const auto& [body, lane] : sends) ASSERT_TRUE(a_->enqueue_send_buf("b", body_of(body)));
  auto got = inbox_b_->wait_for(sends.size());
  ASSERT_EQ(got.size(), sends.size());
  std::map<std::string, TcpLane> lane_of;
  for (const auto& m : got) {
    EXPECT_EQ(m.peer, "a");
    EXPECT_EQ(m.verify, 100);
    lane_of[m.body] = m.lane;
  }
  for (const auto& [body, lane] : sends) EXPECT_EQ(lane_of.at(body), lane) << as_str(lane);
  // The accepting side sends over the connections the other side opened.
  ASSERT_TRUE(b_->enqueue_send_buf("a", body_of("reply")));
  auto replies = inbox_a_->wait_for(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, "reply");
  EXPECT_EQ(replies[0].peer, "b");
  EXPECT_EQ(replies[0].verify, 200);
}

TEST_F(TcpNodeTest, UnknownRestartedOrUnconnectedPeerIsNotConnected) {
  auto not_connected = [](const std::expected<void, P2pError>& r) {
    return !r && r.error().get_if<P2pError::NodeNotConnected>() != nullptr;
  };
  EXPECT_TRUE(not_connected(a_->enqueue_send_buf("b", body_of("x"))));   // no lanes yet
  EXPECT_TRUE(not_connected(a_->enqueue_send_buf("zz", body_of("x"))));  // not a member
  connect_all_lanes();
  env_a_->set_member("b", 201);  // b restarted; only the old generation's lanes exist
  EXPECT_TRUE(not_connected(a_->enqueue_send_buf("b", body_of("x"))));
  env_a_->set_member("b", 200);
  EXPECT_TRUE(a_->enqueue_send_buf("b", body_of("x")));
}

TEST_F(TcpNodeTest, DisconnectClosesEveryLaneOnBothSidesAndReportsLost) {
  connect_all_lanes();
  a_->disconnect_peer_gen({"b", 999});  // another generation: nothing happens
  EXPECT_TRUE(a_->shared()->has_connected_pair_for_peer_gen("a", {"b", 200}));
  a_->disconnect_peer_gen({"b", 200});
  for (TcpLane lane : all_lanes()) EXPECT_FALSE(a_->shared()->lane_state({"a", "b"}, lane));
  EXPECT_TRUE(varnok_testing::eventually(
      [&] { return !env_a_->lost_peers().empty() && !env_b_->lost_peers().empty(); }, kWait));
  ASSERT_FALSE(env_a_->lost_peers().empty());
  EXPECT_EQ(env_a_->lost_peers()[0], (PeerGen{"b", 200}));
  ASSERT_FALSE(env_b_->lost_peers().empty());  // b saw its sockets end
  EXPECT_EQ(env_b_->lost_peers()[0], (PeerGen{"a", 100}));
  EXPECT_FALSE(b_->shared()->has_connected_pair_for_peer_gen("b", {"a", 100}));
  auto r = a_->enqueue_send_buf("b", body_of("late"));
  ASSERT_FALSE(r);
}

TEST_F(TcpNodeTest, NewerRegistrationSupersedesAndTheOldCloseLeavesItInPlace) {
  // The first control lane acknowledges once the node has handled its close.
  auto [client, server] = tcp_pair();
  auto [closed_tx, closed_rx] = varnok_framework::oneshot<TcpAck>();
  auto ua = rt_->block_on(a_->hand_over_lane(std::move(client), {"a", "b"}, TcpLane::Control0, {"b", 200},
                                             "a->b", std::move(closed_tx)));
  auto ub = rt_->block_on(b_->hand_over_lane(std::move(server), {"a", "b"}, TcpLane::Control0, {"a", 100}, "a->b"));
  ASSERT_TRUE(ua && *ua && ub && *ub);
  auto old_state = a_->shared()->lane_state({"a", "b"}, TcpLane::Control0);
  ASSERT_TRUE(old_state);
  auto old_queue = old_state->conn.sender.queue;
  const uint64_t old_uid = old_state->conn_uid;
  old_state.reset();
  connect_all_lanes();  // supersedes it
  EXPECT_TRUE(old_queue->is_closed());
  // The old connection's close event, once handled, has not removed the new entry.
  auto closed = rt_->block_on(varnok_framework::timeout(kWait, closed_rx.recv()));
  ASSERT_TRUE(closed && *closed);
  auto now_state = a_->shared()->lane_state({"a", "b"}, TcpLane::Control0);
  ASSERT_TRUE(now_state);
  EXPECT_NE(now_state->conn_uid, old_uid);
  EXPECT_TRUE(a_->enqueue_send_buf("b", body_of("after")));
  auto got = inbox_b_->wait_for(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().body, "after");
}

TEST_F(TcpNodeTest, ConnectionUidsSpreadOverShards) {
  for (uint64_t uid : {1, 2, 3, 4}) {
    EXPECT_EQ(a_->reactor_for_conn_uid(uid), a_->reactor_for_conn_uid(uid + 2));
  }
  EXPECT_NE(a_->reactor_for_conn_uid(1), a_->reactor_for_conn_uid(2));
}

}  // namespace
}  // namespace communication_core::p2p::tcp
