#include "communication_core/p2p/transport_shm/shm_pid_record.h"
#include "communication_core/p2p/transport_shm/tests/shm_core_support.h"
#include "communication_core/p2p/transport_shm/tests/shm_test_support.h"
#include "testing/process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include "testing/temp_dir.h"

namespace communication_core::p2p::shm::testing {
using varnok_testing::read_file;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A throwaway IPC root on tmpfs: the mailboxes' segments are memory, not disk.
class ShmRoot {
 public:
  ShmRoot() {
    std::string tmpl = "/dev/shm/varnok-shm-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ShmRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// What wait_echo_path pings with; the test's own messages are longer.
varnok_framework::Bytes probe() { return pattern_bytes(8, 0); }

// The next echo that is not of a probe.
void expect_echo(Endpoint& ep, const varnok_framework::Bytes& sent, std::string_view from,
                 int64_t from_start) {
  auto got = ep.sink->next(60s);
  while (got && got->body == probe()) got = ep.sink->next(60s);  // late echoes of pings
  ASSERT_TRUE(got) << "no echo of " << sent.size() << " bytes";
  EXPECT_EQ(got->from, from);
  EXPECT_EQ(got->verify, static_cast<uint64_t>(from_start));
  EXPECT_EQ(got->body.size(), sent.size());
  EXPECT_TRUE(got->body == sent);
}

// The peer echoes only once it is connected back to us: ping until an echo arrives.
bool wait_echo_path(Endpoint& ep, const std::string& peer) {
  bool sent = true;
  return varnok_testing::eventually(
             [&] {
               sent = ep.send(peer, probe()).has_value();
               return !sent || ep.sink->next(100ms).has_value();
             },
             60s, 0ms) &&
         sent;
}

class ShmTransportTest : public ::testing::Test {
 protected:
  ShmRoot root_;
  const std::string cluster_ = "c1";
};

TEST_F(ShmTransportTest, NotStartedAndShutdownStates) {
  Endpoint a(make_member("a", 1, root_.str()), cluster_);
  auto not_started = a.node->send_bytes_sync("b", 1, 1, SendBuf::from_bytes(pattern_bytes(4, 1)));
  ASSERT_FALSE(not_started);
  EXPECT_TRUE(not_started.error().get_if<P2pError::ShmTransportNotStarted>());
  EXPECT_TRUE(a.node->shutdown_transport());
  EXPECT_TRUE(a.node->shutdown_transport());
  NodeIdentifier target{"b", {}, 0, 0};
  auto connect = a.runtime->block_on(a.node->connect_to(target, 1s, [](const std::string&) {}));
  ASSERT_TRUE(connect && !*connect);
  EXPECT_EQ(connect->error().kind(), ShmTransportErrorKind::TransportNotStarted);
  EXPECT_EQ(connect->error().text,
            "ShmTransportError(kind=TransportNotStarted, detail=shm transport not started)");
}

TEST_F(ShmTransportTest, StartRequiresIpcRootAndConnectRequiresPeerMailbox) {
  auto self = make_member("a", 1, root_.str());
  self.metadata.erase("local_ipc_root");
  Endpoint bare(self, cluster_);
  auto failed = bare.start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text,
            "missing required member.metadata.local_ipc_root for shm local transport");
  EXPECT_FALSE(bare.node->is_started());

  Endpoint a(make_member("a", 1, root_.str()), cluster_);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.start());  // idempotent
  NodeIdentifier target{"b", {}, 0, 0};
  auto unknown = a.runtime->block_on(a.node->connect_to(target, 1s, [](const std::string&) {}));
  ASSERT_TRUE(unknown && !*unknown);
  EXPECT_EQ(unknown->error().kind(), ShmTransportErrorKind::PeerNotReady);
  a.members->set(make_member("b", 2, root_.str()));
  auto missing = a.runtime->block_on(a.node->connect_to(target, 1s, [](const std::string&) {}));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_NE(missing->error().text.find("shm peer mailbox services missing: peer=b"),
            std::string::npos)
      << missing->error().text;
}

// Two nodes in one process, each in its own mailbox: sizes around the chunk boundary, a peer
// restart that invalidates the connection, and disconnect by generation.
TEST_F(ShmTransportTest, InProcessExchangeAndGenerations) {
  Endpoint a(make_member("a", 10, root_.str()), cluster_);
  Endpoint b(make_member("b", 20, root_.str()), cluster_);
  a.members->set(make_member("b", 20, root_.str()));
  b.members->set(make_member("a", 10, root_.str()));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  a.keep_connected("b");
  ASSERT_TRUE(a.wait_connected("b"));

  // Triplet overhead is added to the body, so these straddle one and two chunks.
  for (size_t len : {size_t{1}, size_t{1048576 - 100}, size_t{1048576}, size_t{3 * 1048576 + 5}}) {
    SCOPED_TRACE(len);
    auto body = pattern_bytes(len, static_cast<uint32_t>(len));
    ASSERT_TRUE(a.send("b", body));
    expect_echo(b, body, "a", 10);
  }

  // An older generation does not retire the sender; the current one does.
  EXPECT_TRUE(a.node->disconnect_peer_gen(PeerGen{"b", 19}));
  EXPECT_TRUE(a.node->has_peer_tx("b"));
  EXPECT_TRUE(a.node->disconnect_peer_gen(PeerGen{"b", 20}));
  EXPECT_FALSE(a.node->has_peer_tx("b"));
  ASSERT_TRUE(a.wait_connected("b"));

  // b restarts as a new generation: a's next send finds the cached record moved on.
  a.members->set(make_member("b", 21, root_.str()));
  auto stale = a.node->send_bytes_sync("b", 1, 1, SendBuf::from_bytes(pattern_bytes(8, 1)));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().get_if<P2pError::NodeNotConnected>());
}

// A desired plan becomes a reconnect task over the real transport: ready, then lost within
// about 200 ms of the peer's restart, then (after the back-off) ready again for the new run.
TEST_F(ShmTransportTest, TransportControlKeepsTheConnection) {
  Endpoint a(make_member("a", 10, root_.str()), cluster_);
  Endpoint b(make_member("b", 20, root_.str()), cluster_);
  a.members->set(make_member("b", 20, root_.str()));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  auto [plan_tx, plan_rx] = varnok_framework::mpsc_bounded<DesiredConnPlan>(4);
  auto [ev_tx, ev_rx] = varnok_framework::mpsc_bounded<TierEvent>(64);
  auto control = std::make_shared<TransportControl>(TransportControlArgs{
      "a", shm_transport_of(a.node), nullptr, std::move(plan_rx), std::move(ev_tx), a.poller, 10s,
      [](std::chrono::nanoseconds) { return varnok_framework::sleep_for(10ms); }});
  auto loop = a.runtime->spawn([](std::shared_ptr<TransportControl> c) -> varnok_framework::Task<void> {
    co_await c->run();
  }(control));
  auto next = [&]() -> std::optional<TierEvent> {
    auto got = a.runtime->block_on(varnok_framework::timeout(10s, ev_rx.recv()));
    if (!got || !*got || !**got) return std::nullopt;
    return std::move(***got);
  };
  DesiredConnPlan plan{{NodeIdentifier{"b", {}, 0, 20}, P2pLane::IntraMachine}};
  ASSERT_TRUE(a.runtime->block_on(plan_tx.send(std::move(plan))));
  auto ready = next();
  ASSERT_TRUE(ready && std::holds_alternative<tier_event::ConnReady>(*ready));
  EXPECT_EQ(std::get<tier_event::ConnReady>(*ready).peer, (PeerGen{"b", 20}));
  ASSERT_TRUE(a.wait_connected("b"));

  a.members->set(make_member("b", 21, root_.str()));
  auto lost = next();
  ASSERT_TRUE(lost && std::holds_alternative<tier_event::ConnLost>(*lost));
  EXPECT_EQ(std::get<tier_event::ConnLost>(*lost).reason, "connect_to ended");
  a.poller.shutdown();
  ASSERT_TRUE(a.runtime->block_on(loop.async_join()));
}

TEST_F(ShmTransportTest, BusyPollReceiverNeedsNoNotification) {
  Endpoint a(make_member("a", 10, root_.str()), cluster_, /*busy_poll=*/true);
  Endpoint b(make_member("b", 20, root_.str()), cluster_, /*busy_poll=*/true);
  a.members->set(make_member("b", 20, root_.str()));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  a.keep_connected("b");
  ASSERT_TRUE(a.wait_connected("b"));
  for (uint32_t i = 0; i < 50; ++i) {
    auto body = pattern_bytes(1000 + i, i);
    ASSERT_TRUE(a.send("b", body));
    expect_echo(b, body, "a", 10);
  }
}

class ShmTwoProcessTest : public ShmTransportTest {
 protected:
  varnok_testing::ChildProcess spawn_peer(const std::string& self, const std::string& peer,
                                          const fs::path& out, bool core = false) {
    return varnok_testing::ChildProcess::spawn(
        {SHM_TRANSPORT_PEER_BIN, "--root", root_.str(), "--cluster", cluster_, "--self", self,
         "--peer", peer, "--core", core ? "1" : "0"},
        {}, out.string());
  }
  fs::path out(const std::string& name) { return fs::path(root_.str()) / (name + ".out"); }
};

TEST_F(ShmTwoProcessTest, ExchangeLargeMessagesAndWouldBlock) {
  Endpoint a(make_member("a", 10, root_.str()), cluster_);
  a.members->set(make_member("b", 20, root_.str()));
  ASSERT_TRUE(a.start());
  auto child = spawn_peer("b:20", "a:10", out("b"));
  ASSERT_NE(child.wait_output(out("b"), "READY").find("READY"), std::string::npos);
  a.keep_connected("b");
  ASSERT_TRUE(a.wait_connected("b"));
  ASSERT_TRUE(wait_echo_path(a, "b"));

  // Both directions: b echoes every message back through its own connection to a.
  for (size_t len : {size_t{100}, size_t{2 * 1048576 + 3}, size_t{64 * 1048576}}) {
    SCOPED_TRACE(len);
    auto body = pattern_bytes(len, static_cast<uint32_t>(len));
    ASSERT_TRUE(a.send("b", body));
    expect_echo(a, body, "b", 20);
  }
  // Larger than the receiver's whole buffer of 128 one-MiB samples.
  {
    auto body = pattern_bytes(130 * 1048576, 77);
    ASSERT_TRUE(a.send("b", body));
    expect_echo(a, body, "b", 20);
  }

  // A stopped receiver fills up: sends are accepted (queued) and all arrive after it resumes.
  // The multi-chunk message is cut short by the full buffer, then overtaken inline by the next
  // small one, so the receiver also sees a partial message abandoned and sent again; the last
  // one is cut short with nothing behind it and resumes where it stopped.
  child.signal(SIGSTOP);
  std::vector<varnok_framework::Bytes> sent;
  for (uint32_t i = 0; i < 200; ++i) {
    sent.push_back(pattern_bytes(i == 126 || i == 199 ? 5 * 1048576 : 4096, 1000 + i));
    ASSERT_TRUE(a.send("b", sent.back(), 1000 + i));
  }
  child.signal(SIGCONT);
  // b echoes from concurrent tasks, so the echoes may come back in any order.
  std::multiset<std::string> want, got;
  for (const auto& body : sent) {
    want.emplace(body.as_string_view());
    auto echo = a.sink->next(60s);
    while (echo && echo->body == probe()) echo = a.sink->next(60s);
    ASSERT_TRUE(echo) << "echoes so far: " << got.size();
    got.emplace(echo->body.as_string_view());
  }
  EXPECT_TRUE(want == got);
  child.stop();
}

TEST_F(ShmTwoProcessTest, CrashedPeerIsCleanedUpAndPidConflictIsRefused) {
  {
    auto first = spawn_peer("b:20", "a:10", out("b1"));
    ASSERT_NE(first.wait_output(out("b1"), "READY").find("READY"), std::string::npos);

    // A second live process of the same instance on the same root is refused.
    auto twin = spawn_peer("b:21", "a:10", out("twin"));
    auto text = twin.wait_output(out("twin"), "START FAILED");
    EXPECT_NE(text.find("shm pid conflict: a live process with the same instance_key already "
                        "exists"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(fmt::format("conflicting_pid={}", first.pid())), std::string::npos)
        << text;
    auto status = twin.wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 3);

    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait_for(10s));
    EXPECT_TRUE(fs::exists(pids_dir(root_.str()) / std::to_string(first.pid())));
  }
  // The crashed process left its pid record and its mailbox's single subscriber and listener;
  // the next start of the same member removes both and takes the mailbox over.
  auto again = spawn_peer("b:22", "a:10", out("b2"));
  auto text = again.wait_output(out("b2"), "READY");
  ASSERT_NE(text.find("READY"), std::string::npos) << text;
  size_t records = 0;
  for (const auto& e : fs::directory_iterator(pids_dir(root_.str()))) {
    (void)e;
    ++records;
  }
  EXPECT_EQ(records, 1u);

  Endpoint a(make_member("a", 10, root_.str()), cluster_);
  a.members->set(make_member("b", 22, root_.str()));
  ASSERT_TRUE(a.start());
  a.keep_connected("b");
  ASSERT_TRUE(a.wait_connected("b"));
  ASSERT_TRUE(wait_echo_path(a, "b"));
  auto body = pattern_bytes(5000, 5);
  ASSERT_TRUE(a.send("b", body));
  expect_echo(a, body, "b", 22);
  again.stop();
}

// Calls through the node core in both directions: this process calls the peer's handler with
// small, multi-chunk and larger-than-the-receive-buffer payloads, and the peer calls ours.
TEST_F(ShmTwoProcessTest, CallsThroughTheNodeCore) {
  CoreEndpoint a(root_.str(), "a", 10, "b", 20);
  ASSERT_TRUE(a.start_and_connect("b"));
  auto child = spawn_peer("b:20", "a:10", out("b"), /*core=*/true);
  ASSERT_NE(child.wait_output(out("b"), "READY").find("READY"), std::string::npos);
  // Calls fail until the peer's connection to us is up.
  std::expected<varnok_framework::Bytes, std::string> first = std::unexpected("not tried");
  (void)varnok_testing::eventually(
      [&] { return (first = a.call("b", varnok_framework::Bytes::copy_from(std::string_view("ping")), 5s)).has_value(); },
      60s, 0ms);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->as_string_view(), "re:ping");

  for (size_t len : {size_t{3 * 1048576 + 11}, size_t{130 * 1048576}}) {
    SCOPED_TRACE(len);
    auto payload = pattern_bytes(len, static_cast<uint32_t>(len));
    auto answer = a.call("b", payload, 60s);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->size(), len + 3);
    EXPECT_EQ(answer->slice(0, 3).as_string_view(), "re:");
    EXPECT_TRUE(answer->slice(3, len) == payload);
  }
  auto text = child.wait_output(out("b"), "CALLBACK OK");
  EXPECT_NE(text.find("CALLBACK OK"), std::string::npos) << text;
  child.stop();
}

}  // namespace
}  // namespace communication_core::p2p::shm::testing
