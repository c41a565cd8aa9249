// The connect and accept paths: dial text, refusals, and complete connections between nodes in
// this process and with a peer program in another process over loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "communication_core/p2p/transport_tcp_thread/tcp_connect.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_inbound_check.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_listener.h"
#include "communication_core/p2p/transport_tcp_thread/tests/tcp_fake_env.h"
#include "testing/poll.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace communication_core::p2p::tcp {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnv;
using testing::kTestCommit;
using varnok_framework::Bytes;
using varnok_framework::Runtime;
using varnok_framework::panic;

constexpr auto kWait = 15s;

TEST(TcpHostport, DialTextPerAddressForm) {
  struct Case {
    std::string addr;
    std::string want;  // the dial text, or the start of the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"192.0.2.5", "192.0.2.5:7000", true},
      {"192.0.2.5:7000", "192.0.2.5:7000", true},
      {"192.0.2.5:7001", "tcp address port mismatch: addr='192.0.2.5:7001' has port=7001, expected_port=7000", false},
      {"2001:db8::1", "[2001:db8::1]:7000", true},
      {"[2001:db8::1]:7000", "[2001:db8::1]:7000", true},
      {"[2001:db8::1]:7001", "tcp address port mismatch", false},
      {"0.0.0.0", "invalid tcp peer address: addr='0.0.0.0' resolved to unspecified ip=0.0.0.0", false},
      {"::", "invalid tcp peer address: addr='::' resolved to unspecified ip=::", false},
      {"[::]:7000", "invalid tcp peer address: addr='[::]:7000' resolved to unspecified", false},
      {"peer.example", "invalid tcp peer address: addr='peer.example' (expected IP or SocketAddr)", false},
      {"192.0.2.5:", "invalid tcp peer address", false},
      {"[2001:db8::1]", "invalid tcp peer address", false},
  };
  for (const auto& c : cases) {
    auto got = tcp_hostport(c.addr, 7000);
    ASSERT_EQ(got.has_value(), c.ok) << c.addr << " -> " << (got ? *got : got.error());
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.addr;
    } else {
      EXPECT_TRUE(got.error().starts_with(c.want)) << c.addr << " -> " << got.error();
    }
  }
}

// Records every message that passes the inbound checks (and the gate, when one is set).
class Inbox {
 public:
  // Declines messages whose sender generation `env` does not know, as the node core does.
  void gate_on_membership(std::shared_ptr<FakeEnv> env) {
    std::lock_guard lock(mu_);
    gate_ = std::move(env);
  }
  struct Msg {
    std::string peer;
    std::string body;
    uint64_t verify;
  };
  std::shared_ptr<TcpInboundSink> sink() {
    return std::make_shared<TcpInboundCheck>(std::string(kTestCommit), [this](auto peer, Bytes body, uint64_t verify, auto) {
      std::lock_guard lock(mu_);
      if (gate_ && !gate_->known_generation(peer, verify)) return;
      msgs_.push_back({std::string(peer), std::string(body.as_string_view()), verify});
      cv_.notify_all();
    });
  }
  // Waits (bounded) for a message with this body; returns it.
  std::optional<Msg> wait_for_body(const std::string& body) {
    std::unique_lock lock(mu_);
    std::optional<Msg> found;
    cv_.wait_for(lock, kWait, [&] {
      for (const auto& m : msgs_) {
        if (m.body == body) found = m;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> msgs_;
  std::shared_ptr<FakeEnv> gate_;
};

SendBuf text_buf(const std::string& s) { return SendBuf::from_bytes(Bytes::copy_from(std::string_view(s))); }

bool has(const std::vector<PeerGen>& list, const PeerGen& peer) {
  return std::find(list.begin(), list.end(), peer) != list.end();
}

// A node of this process with its environment and inbox.
struct LocalNode {
  std::shared_ptr<FakeEnv> env;
  Inbox inbox;
  std::shared_ptr<P2pTcpThreadNode> node;
  uint16_t port = 0;
};

class TcpConnectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(set_process_tcp_thread_tuning({.reactor_shard_count = 2, .wait_mode = TcpReactorWaitMode::EventDriven}));
  }
  void SetUp() override { rt_ = Runtime::create({.name = "tcp-connect-test", .worker_threads = 2}); }
  void TearDown() override {
    for (auto& n : nodes_) n.env->shut_down();
    for (auto& n : nodes_) n.node.reset();
    rt_->shutdown();
  }

  // Owned by the fixture, so that tear-down can shut it down after the test body.
  LocalNode& make_node(PeerGen self, std::string commit = std::string(kTestCommit)) {
    LocalNode& n = nodes_.emplace_back();
    n.env = std::make_shared<FakeEnv>(*rt_, std::move(self), std::move(commit));
    auto node = P2pTcpThreadNode::create(n.env, {std::string(kTestCommit), n.inbox.sink(), nullptr});
    if (!node) panic(node.error());
    n.node = *node;
    return n;
  }

  // Listens on a free port (another process may win a port; then the next one is tried).
  void listen(LocalNode& n) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const auto port = static_cast<uint16_t>(varnok_testing::pick_free_port());
      auto r = rt_->block_on(tcp_try_start_listen_loop(n.node, port));
      ASSERT_TRUE(r);
      if (*r) {
        n.port = port;
        return;
      }
    }
    FAIL() << "no port could be bound";
  }

  // Starts a connect; its handle completes once the connection ends (or the connect fails).
  varnok_framework::JoinHandle<std::expected<void, std::string>> connect(LocalNode& from, NodeIdentifier target) {
    return rt_->spawn(tcp_connect_to(from.node, std::move(target), from.env->self().peer_id, 10s, nullptr));
  }

  std::expected<void, std::string> connect_once(LocalNode& from, NodeIdentifier target) {
    auto r = connect(from, std::move(target)).join();
    if (!r) return std::unexpected(r.error().message);
    return *r;
  }

  std::shared_ptr<Runtime> rt_;
  std::deque<LocalNode> nodes_;
};

TEST_F(TcpConnectTest, ConnectsEveryLaneThroughFirstWorkingAddressAndReportsReadyOnBothSides) {
  LocalNode& a = make_node({"a", 100});
  LocalNode& b = make_node({"b", 200});
  a.env->set_member("b", 200);
  b.env->set_member("a", 100);
  listen(b);
  EXPECT_EQ(b.env->published_ports(), std::vector<uint16_t>{b.port});

  auto connecting = connect(a, {"b", {"peer.example", "127.0.0.1:1", "127.0.0.1"}, b.port, 200});
  ASSERT_TRUE(a.env->wait_until([](FakeEnv& e) { return has(e.ready_outgoing(), {"b", 200}); }, kWait));
  ASSERT_TRUE(b.env->wait_until([](FakeEnv& e) { return has(e.ready_incoming(), {"a", 100}); }, kWait));
  EXPECT_EQ(a.env->accessible_ip("b"), "127.0.0.1");
  EXPECT_TRUE(a.node->shared()->has_all_lanes_for_peer_gen({"a", "b"}, {"b", 200}));
  EXPECT_TRUE(b.node->shared()->has_all_lanes_for_peer_gen({"a", "b"}, {"a", 100}));

  // Both ways over the connection `a` opened; the receiver names the handshake's peer.
  ASSERT_TRUE(a.node->enqueue_send_buf("b", text_buf("to-b")));
  ASSERT_TRUE(b.node->enqueue_send_buf("a", text_buf("to-a")));
  auto at_b = b.inbox.wait_for_body("to-b");
  auto at_a = a.inbox.wait_for_body("to-a");
  ASSERT_TRUE(at_b && at_a);
  EXPECT_EQ(at_b->peer, "a");
  EXPECT_EQ(at_b->verify, 100u);
  EXPECT_EQ(at_a->peer, "b");

  // A second connection of the same generation supersedes the first, which then completes.
  auto again = connect(a, {"b", {"127.0.0.1"}, b.port, 200});
  auto first = connecting.join();
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(a.env->wait_until([](FakeEnv& e) { return e.ready_outgoing().size() == 2; }, kWait));
  ASSERT_TRUE(a.node->enqueue_send_buf("b", text_buf("after-supersede")));
  EXPECT_TRUE(b.inbox.wait_for_body("after-supersede"));
}

// Both nodes dial each other while `a` does not know `b` yet (membership reaches a node after a
// newly started peer's dial can). Whichever link `b` sees ready first, a message sent at that
// instant must reach `a`'s node core, and so must messages once both directions are up.
TEST_F(TcpConnectTest, DialingEachOtherAtOnceLosesNoMessageSentTheInstantALinkIsReady) {
  LocalNode& a = make_node({"a", 100});
  LocalNode& b = make_node({"b", 200});
  a.inbox.gate_on_membership(a.env);
  b.inbox.gate_on_membership(b.env);
  b.env->set_member("a", 100);
  listen(a);
  listen(b);
  const auto b_has_link = [](FakeEnv& e) { return has(e.ready_outgoing(), {"a", 100}) || has(e.ready_incoming(), {"a", 100}); };

  // b dials first; a cannot take b's traffic yet, so b's dial must not end ready.
  auto b_dial = connect(b, {"a", {"127.0.0.1"}, a.port, 100});
  EXPECT_TRUE(varnok_testing::eventually([&] { return b_has_link(*b.env) || b_dial.is_finished(); }, kWait));
  ASSERT_FALSE(b_has_link(*b.env)) << "b's dial was accepted by a node that declines b's messages";
  auto refused = b_dial.join();
  ASSERT_TRUE(refused && !*refused);
  EXPECT_NE(refused->error().find("tcp handshake rejected by peer"), std::string::npos) << refused->error();

  // a learns b; both dial at once, and b sends the instant its first link is ready.
  a.env->set_member("b", 200);
  auto a_dial = connect(a, {"b", {"127.0.0.1"}, b.port, 200});
  auto b_redial = connect(b, {"a", {"127.0.0.1"}, a.port, 100});
  ASSERT_TRUE(b.env->wait_until(b_has_link, kWait));
  ASSERT_TRUE(b.node->enqueue_send_buf("a", text_buf("first-from-b")));
  EXPECT_TRUE(a.inbox.wait_for_body("first-from-b"));

  ASSERT_TRUE(a.env->wait_until([](FakeEnv& e) { return has(e.ready_outgoing(), {"b", 200}) && has(e.ready_incoming(), {"b", 200}); }, kWait));
  ASSERT_TRUE(b.env->wait_until([](FakeEnv& e) { return has(e.ready_outgoing(), {"a", 100}) && has(e.ready_incoming(), {"a", 100}); }, kWait));
  for (int i = 0; i < 12; ++i) {  // every control lane of both directions, both ways
    ASSERT_TRUE(a.node->enqueue_send_buf("b", text_buf(fmt::format("a-{}", i))));
    ASSERT_TRUE(b.node->enqueue_send_buf("a", text_buf(fmt::format("b-{}", i))));
  }
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(b.inbox.wait_for_body(fmt::format("a-{}", i))) << i;
    EXPECT_TRUE(a.inbox.wait_for_body(fmt::format("b-{}", i))) << i;
  }
}

TEST_F(TcpConnectTest, RefusedConnectsFailWithTheirReason) {
  LocalNode& a = make_node({"a", 100});
  LocalNode& b = make_node({"b", 200});
  LocalNode& stranger = make_node({"x", 400});  // knows no members
  LocalNode& unknown = make_node({"u", 300}, std::string(kUnknownCommitId));
  a.env->set_member("b", 200);
  listen(b);

  struct Case {
    LocalNode* from;
    NodeIdentifier target;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The generation that answers is below the floor, or another node: known to `a`, not to `x`.
      {&a, {"b", {"127.0.0.1"}, b.port, 201}, "reason=UnexpectedPeer"},
      {&a, {"c", {"127.0.0.1"}, b.port, 1}, "reason=UnexpectedPeer"},
      {&stranger, {"b", {"127.0.0.1"}, b.port, 201}, "reason=PeerNotInClusterOrStartTimeMismatch"},
      {&a, {"b", {"peer.example"}, b.port, 200}, "tcp connect_to failed: peer_id=b, port="},
      {&a, {"b", {}, b.port, 200}, fmt::format("tcp connect_to failed: peer_id=b, port={}, addresses=[]", b.port)},
      {&unknown, {"b", {"127.0.0.1"}, b.port, 200}, "tcp connect refused: local commit_id is unknown"},
  };
  for (const auto& c : cases) {
    auto r = connect_once(*c.from, c.target);
    ASSERT_FALSE(r) << c.want;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
  }
  EXPECT_FALSE(a.env->accessible_ip("b"));
}

TEST_F(TcpConnectTest, ListenerRefusesAPortAlreadyTaken) {
  LocalNode& a = make_node({"a", 100});
  LocalNode& b = make_node({"b", 200});
  listen(a);
  auto r = rt_->block_on(tcp_try_start_listen_loop(b.node, a.port));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), fmt::format("P2p TCP bind failed: port={} (both v4 and v6 bind failed)", a.port));
  EXPECT_TRUE(b.env->published_ports().empty());
}

// The far end, a node in its own process.
class PeerProcess {
 public:
  PeerProcess(const std::filesystem::path& dir, PeerGen self, const PeerGen& parent, uint16_t parent_port)
      : port_file_(dir / fmt::format("{}-{}.port", self.peer_id, self.node_start_time)) {
    child_ = varnok_testing::ChildProcess::spawn(
        {TCP_TRANSPORT_PEER_BIN, self.peer_id, std::to_string(self.node_start_time), port_file_.string(),
         parent.peer_id, std::to_string(parent.node_start_time), std::to_string(parent_port)},
        {}, port_file_.string() + ".log");
  }
  // The port it listens on, once written (bounded wait).
  std::optional<uint16_t> port() {
    // The peer renames the finished file into place.
    const bool written = varnok_testing::eventually(
        [&] { return std::filesystem::exists(port_file_) || !child_.running(); }, kWait);
    if (!written || !std::filesystem::exists(port_file_)) return std::nullopt;
    int port = 0;
    std::ifstream(port_file_) >> port;
    return static_cast<uint16_t>(port);
  }
  void kill() {
    child_.signal(SIGKILL);
    child_.wait_for(kWait);
  }

 private:
  std::filesystem::path port_file_;
  varnok_testing::ChildProcess child_;
};

// "a" here, "b" in another process: every lane both ways, messages both ways, ConnLost when b
// dies, and the restarted b (a newer generation) taking its place.
TEST_F(TcpConnectTest, TwoProcessesExchangeSurviveARestartAndReportTheLoss) {
  varnok_testing::TempDir dir("tcp-two-proc");
  LocalNode& a = make_node({"a", 100});
  a.env->set_member("b", 1);
  listen(a);

  PeerProcess b1(dir.path(), {"b", 1}, {"a", 100}, a.port);
  auto b1_port = b1.port();
  ASSERT_TRUE(b1_port);
  auto link = connect(a, {"b", {"127.0.0.1"}, *b1_port, 1});
  ASSERT_TRUE(a.env->wait_until([](FakeEnv& e) { return has(e.ready_outgoing(), {"b", 1}); }, kWait));
  // b connected back with every lane and greeted over them.
  ASSERT_TRUE(a.env->wait_until([](FakeEnv& e) { return has(e.ready_incoming(), {"b", 1}); }, kWait));
  auto hello = a.inbox.wait_for_body("hello-from-b#1");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->peer, "b");
  EXPECT_EQ(hello->verify, 1u);
  // Small messages go on control lanes, large ones on bulk lanes; each comes back echoed.
  const std::vector<std::string> sends = {"m1", std::string(200 << 10, 'x') + "big", "m2",
                                          std::string(3 << 20, 'y') + "huge", "m3"};
  for (const auto& body : sends) ASSERT_TRUE(a.node->enqueue_send_buf("b", text_buf(body)));
  for (const auto& body : sends) {
    auto echo = a.inbox.wait_for_body("echo:" + body);
    ASSERT_TRUE(echo) << body.substr(0, 8);
    EXPECT_EQ(echo->verify, 1u);
  }

  b1.kill();
  ASSERT_TRUE(a.env->wait_until([](FakeEnv& e) { return has(e.lost_peers(), {"b", 1}); }, kWait));
  auto ended = link.join();  // the connect call completes once a lane of its connection ended
  ASSERT_TRUE(ended && *ended);
  EXPECT_FALSE(a.node->shared()->has_connected_pair_for_peer_gen("a", {"b", 1}));

  a.env->set_member("b", 2);
  PeerProcess b2(dir.path(), {"b", 2}, {"a", 100}, a.port);
  auto b2_port = b2.port();
  ASSERT_TRUE(b2_port);
  auto link2 = connect(a, {"b", {"127.0.0.1"}, *b2_port, 2});
  ASSERT_TRUE(a.env->wait_until([](FakeEnv& e) { return has(e.ready_outgoing(), {"b", 2}); }, kWait));
  ASSERT_TRUE(a.env->wait_until([](FakeEnv& e) { return has(e.ready_incoming(), {"b", 2}); }, kWait));
  // The greeting leaves once b's own lanes are registered; before that b may find no lane for its
  // echo and drop it.
  ASSERT_TRUE(a.inbox.wait_for_body("hello-from-b#2"));
  ASSERT_TRUE(a.node->enqueue_send_buf("b", text_buf("again")));
  auto echo = a.inbox.wait_for_body("echo:again");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->verify, 2u);
  EXPECT_TRUE(a.node->shared()->has_connected_pair_for_peer_gen("a", {"b", 2}));
  EXPECT_FALSE(a.node->shared()->has_connected_pair_for_peer_gen("a", {"b", 1}));

  b2.kill();
  ASSERT_TRUE(a.env->wait_until([](FakeEnv& e) { return has(e.lost_peers(), {"b", 2}); }, kWait));
  auto ended2 = link2.join();
  ASSERT_TRUE(ended2 && *ended2);
}

}  // namespace
}  // namespace communication_core::p2p::tcp
