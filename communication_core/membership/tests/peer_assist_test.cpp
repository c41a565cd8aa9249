// Peer assist of the lease keepalive: a node whose own etcd path is cut keeps its lease through a
// peer, and a peer renews only the requesting member's own lease.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "communication_core/membership/keepalive_peer_rpc.h"
#include "communication_core/membership/lease_keepalive.h"
#include "communication_core/membership/tests/membership_fixture.h"
#include "communication_core/p2p/core/tests/fake_node.h"
#include "testing/etcd_server.h"
#include "testing/poll.h"
#include "varnok_davad_contract/codec.h"

namespace communication_core::membership::testing {
namespace {

// A TCP forwarder on loopback in front of one target; stop() closes the listener and every
// forwarded connection, which cuts the path for good.
class TcpProxy {
 public:
  explicit TcpProxy(uint16_t target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      throw std::runtime_error("proxy listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TcpProxy() {
    stop();
    ::close(listen_fd_);
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  void stop() {
    std::vector<int> fds;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      fds = fds_;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept()
    acceptor_.join();
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        continue;
      }
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in target = loopback(target_port_);
      std::lock_guard lock(mu_);
      if (stopped_ || upstream < 0 ||
          ::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(client);
        if (upstream >= 0) ::close(upstream);
        if (stopped_) return;
        continue;
      }
      fds_.push_back(client);
      fds_.push_back(upstream);
      pumps_.emplace_back([client, upstream] { pump(client, upstream); });
      pumps_.emplace_back([client, upstream] { pump(upstream, client); });
    }
  }

  // Copies one direction until either side ends, then ends both.
  static void pump(int from, int to) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      ssize_t sent = 0;
      while (sent < n) {
        const ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += w;
      }
      if (sent < n) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  const uint16_t target_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

uint16_t port_of(const std::string& endpoint) {
  return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

// User RPC between cluster managers of one process: a call runs the peer's assist handler with the
// caller's member id as the source, as the real transport would name it.
class InProcessUserRpc final : public PeerUserRpc {
 public:
  explicit InProcessUserRpc(std::string self_id) : self_id_(std::move(self_id)) {}
  // Before the first call only.
  void add_peer(std::string id, std::weak_ptr<ClusterManager> manager) { peers_.emplace(std::move(id), std::move(manager)); }

  // Peers count as linked only once the test says so, so that no renewal precedes the cut.
  void set_linked(bool linked) { linked_ = linked; }

  bool peek_p2p_link_state(std::string_view peer_id) const override {
    return linked_.load() && peers_.contains(std::string(peer_id));
  }

  Task<std::expected<UserRpcAnswer, std::string>> call_user_rpc(std::string peer_id, std::string path,
                                                                varnok_framework::Bytes payload,
                                                                std::chrono::nanoseconds timeout) override {
    if (path != kPeerAssistPath) co_return std::unexpected("no handler for " + path);
    auto it = peers_.find(peer_id);
    auto manager = it == peers_.end() ? nullptr : it->second.lock();
    if (!manager) co_return std::unexpected("peer " + peer_id + " is not linked");
    auto call = handle_lease_keepalive_peer_assist(std::move(manager), self_id_, std::move(payload));
    auto answer = co_await varnok_framework::timeout(timeout, std::move(call));
    if (!answer) co_return std::unexpected("user rpc timed out");
    (answer->code == 0 ? renewed_ : refused_).fetch_add(1);
    co_return std::move(*answer);
  }

  int renewed() const { return renewed_.load(); }

 private:
  const std::string self_id_;
  std::map<std::string, std::weak_ptr<ClusterManager>> peers_;
  std::atomic<bool> linked_{false};
  std::atomic<int> renewed_{0};
  std::atomic<int> refused_{0};
};

int64_t lease_ttl(TestNode& node, int64_t lease) {
  auto client = etcd::Client::connect({varnok_testing::shared_etcd().endpoint()}).value();
  return node.run([](etcd::Client c, int64_t id) -> Task<int64_t> {
    auto r = co_await c.lease_time_to_live(id);
    co_return r ? r->ttl : -1;
  }(client, lease));
}

TEST(PeerAssist, PeerRenewsLeaseWhenOwnEtcdPathIsCut) {
  const std::string etcd_endpoint = varnok_testing::shared_etcd().endpoint();
  TcpProxy proxy(port_of(etcd_endpoint));
  auto helper = TestNode::create(new_arg("cm-assist", "helper", "master", {etcd_endpoint}));
  auto cut = TestNode::create(new_arg("cm-assist", "cut", "client", {proxy.endpoint()}));
  auto rpc = std::make_shared<InProcessUserRpc>("cut");
  rpc->add_peer("helper", helper->cm);
  cut->cm->set_lease_keepalive_peer_helper(std::make_shared<ClusterKeepalivePeerRpcHelper>(cut->cm, rpc));
  ASSERT_TRUE(helper->run(helper->cm->join_cluster()));
  ASSERT_TRUE(cut->run(cut->cm->join_cluster()));
  const int64_t lease = cut->cm->lease_id();
  proxy.stop();
  rpc->set_linked(true);
  // The stream fails within one tick plus the request timeout; the peer then renews.
  ASSERT_TRUE(varnok_testing::eventually([&] { return rpc->renewed() > 0; }, std::chrono::seconds(45)));
  EXPECT_GE(lease_ttl(*helper, lease), 80);
  ASSERT_TRUE(helper->run(helper->cm->leave_cluster()));
}

TEST(PeerAssist, RenewsOnlyTheRequestersOwnLease) {
  const std::string etcd_endpoint = varnok_testing::shared_etcd().endpoint();
  auto helper = TestNode::create(new_arg("cm-assist-own", "helper", "master", {etcd_endpoint}));
  auto asker = TestNode::create(new_arg("cm-assist-own", "asker", "client", {etcd_endpoint}));
  ASSERT_TRUE(helper->run(helper->cm->join_cluster()));
  ASSERT_TRUE(asker->run(asker->cm->join_cluster()));
  // A lease bound to no member key at all.
  auto client = etcd::Client::connect({etcd_endpoint}).value();
  const int64_t stray = helper->run([](etcd::Client c) -> Task<int64_t> {
    co_return (co_await c.lease_grant(60, 0))->id;
  }(client));

  struct Case {
    std::string source;
    int64_t lease;
    bool renewed;
  };
  const Case cases[] = {
      {"asker", asker->cm->lease_id(), true},
      {"asker", helper->cm->lease_id(), false},  // another member's lease
      {"asker", stray, false},                   // a lease of no member
      {"ghost", asker->cm->lease_id(), false},   // not a member
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + std::to_string(c.lease));
    auto payload = varnok_framework::Bytes::from_vector(varnok_davad_contract::codec::encode(c.lease));
    auto answer = helper->run(handle_lease_keepalive_peer_assist(helper->cm, c.source, std::move(payload)));
    EXPECT_EQ(answer.code == 0, c.renewed) << answer.error_json;
    if (!c.renewed) {
      EXPECT_TRUE(answer.parts.empty());
    }
  }
  auto bad = helper->run(handle_lease_keepalive_peer_assist(helper->cm, "asker", varnok_framework::Bytes::copy_from(
                                                                                      std::string_view("x"))));
  EXPECT_NE(bad.code, 0u);
  EXPECT_NE(bad.error_json.find("decode lease keepalive peer assist request failed"), std::string::npos);

  ASSERT_TRUE(asker->run(asker->cm->leave_cluster()));
  ASSERT_TRUE(helper->run(helper->cm->leave_cluster()));
}

// The assist over the real user-RPC layer: two P2P modules on the core's fake transports, each
// serving the handler of its own cluster manager, which run against the real etcd.
TEST(PeerAssist, OverUserRpcRenewsOnlyTheCallersLease) {
  namespace ct = communication_core::testing;
  const std::string etcd_endpoint = varnok_testing::shared_etcd().endpoint();
  TcpProxy proxy(port_of(etcd_endpoint));
  auto helper = TestNode::create(new_arg("cm-assist-rpc", "h", "master", {etcd_endpoint}));
  auto asker = TestNode::create(new_arg("cm-assist-rpc", "a", "client", {proxy.endpoint()}));
  ASSERT_TRUE(helper->run(helper->cm->join_cluster()));
  ASSERT_TRUE(asker->run(asker->cm->join_cluster()));
  ASSERT_FALSE(asker->cm->lease_keepalive_peer_helper());

  auto rt = varnok_framework::Runtime::create({.name = "assist-p2p", .worker_threads = 2});
  ct::FakeNetwork net;
  std::map<std::string, std::unique_ptr<ct::FakeNode>> nodes;
  for (const std::string id : {"h", "a"}) nodes[id] = ct::make_fake_node(net, *rt, id);
  for (auto& [id, n] : nodes) {
    ct::FakeSnapshot s;
    s.self = {id, ct::fake_start_of(id)};
    for (auto& [pid, p] : nodes) {
      ct::FakePeer fp;
      fp.gen = {pid, ct::fake_start_of(pid)};
      fp.direct = pid != id;
      s.peers[pid] = fp;
      n->cm->add_member(ct::fake_member(pid));
    }
    n->set_snapshot(s);
  }
  for (auto& [id, n] : nodes) {
    auto started = rt->spawn(n->module->init2_for_init_dag(n->startup)).join();
    ASSERT_TRUE(started && *started);
  }
  // After the joins, so the asker's keepalive task runs without a helper and only the calls
  // below can renew its lease.
  install_cluster_keepalive_peer_rpc(*nodes["h"]->module, helper->cm);
  install_cluster_keepalive_peer_rpc(*nodes["a"]->module, asker->cm);
  auto peer_helper = asker->cm->lease_keepalive_peer_helper();
  ASSERT_TRUE(peer_helper);
  // A second install keeps the helper stored first.
  install_cluster_keepalive_peer_rpc(*nodes["a"]->module, asker->cm);
  EXPECT_EQ(asker->cm->lease_keepalive_peer_helper(), peer_helper);

  // Cut the asker's own etcd path and let its lease run down a little.
  const int64_t lease = asker->cm->lease_id();
  proxy.stop();
  ASSERT_TRUE(varnok_testing::eventually([&] { return lease_ttl(*helper, lease) <= 87; },
                                         std::chrono::seconds(15), std::chrono::milliseconds(250)));

  using Kind = PeerKeepaliveAttempt::Kind;
  auto attempt = asker->run(peer_helper->try_keepalive_via_peer(lease, kKeepaliveTimeout));
  ASSERT_EQ(attempt.kind, Kind::Succeeded) << attempt.error;
  EXPECT_EQ(attempt.peer_id, "h");
  EXPECT_GE(lease_ttl(*helper, lease), 88);

  // The handler renews only the lease of the member that asks.
  auto refused = asker->run(peer_helper->try_keepalive_via_peer(helper->cm->lease_id(), kKeepaliveTimeout));
  ASSERT_EQ(refused.kind, Kind::Failed);
  EXPECT_EQ(refused.peer_id, "h");
  EXPECT_NE(refused.error.find("peer returned error_code=610"), std::string::npos) << refused.error;
  EXPECT_NE(refused.error.find("is not the lease of member a"), std::string::npos) << refused.error;

  // An undecodable request is answered with 607 over the same path.
  P2pModulePeerUserRpc raw(nodes["a"]->module);
  EXPECT_TRUE(raw.peek_p2p_link_state("h"));
  EXPECT_FALSE(raw.peek_p2p_link_state("nobody"));
  auto bad = asker->run(raw.call_user_rpc("h", std::string(kPeerAssistPath),
                                          varnok_framework::Bytes::copy_from(std::string_view("x")),
                                          kKeepaliveTimeout));
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_EQ(bad->code, 607u);
  EXPECT_NE(bad->error_json.find("decode lease keepalive peer assist request failed"), std::string::npos);

  for (auto& [id, n] : nodes) n->view->begin_shutdown();
  rt->shutdown();
  ASSERT_TRUE(helper->run(helper->cm->leave_cluster()));
}

}  // namespace
}  // namespace communication_core::membership::testing
