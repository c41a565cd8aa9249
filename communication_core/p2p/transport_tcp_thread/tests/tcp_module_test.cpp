// Two node cores, each owning a real TCP node, in one process over loopback: calls and responses
// in both directions on control and bulk lanes, the receive stamps, and the node core's refusal of
// a sender whose generation it does not know. One control lane, so that frames of one direction
// arrive in the order they were sent.
#include <gtest/gtest.h>

#include <future>

#include "communication_core/p2p/core/tests/fake_node.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_core_dispatch.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_module_env.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_transport.h"
#include "communication_core/p2p/transport_tcp_thread/tests/tcp_fake_env.h"
#include "testing/poll.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_util/log/setup.h"
#include "communication_core/p2p/core/tests/p2p_module_test_peer.h"

namespace communication_core::p2p::tcp {
namespace {

using namespace std::chrono_literals;
namespace vf = varnok_framework;
using communication_core::testing::FakeClusterManager;
using communication_core::testing::FakePeer;
using communication_core::testing::FakeSnapshot;
using communication_core::testing::FakeStartup;
using communication_core::testing::FakeView;

constexpr uint32_t kReq = 3101, kResp = 3102;

// Prints warnings and errors of the node core and the transports, so that a failure shows why.
class StderrLog final : public varnok_util::log::ExtraSink {
 public:
  void on_event(const varnok_util::log::Event& e) override {
    std::fprintf(stderr, "[%s] %s\n", std::string(e.target).c_str(), std::string(e.message).c_str());
  }
};

class RecordedMemberRecords final : public TcpMemberRecords {
 public:
  Task<std::expected<void, std::string>> set_peer_accessible_ip(std::string, std::string, int64_t) override {
    co_return std::expected<void, std::string>{};
  }
  Task<std::expected<void, std::string>> publish_listening_port(uint16_t port) override {
    published.store(port);
    co_return std::expected<void, std::string>{};
  }
  std::atomic<uint16_t> published{0};
};

ClusterMember member(const std::string& id, int64_t start) {
  ClusterMember m;
  m.id = id;
  m.addresses = {"127.0.0.1"};
  m.node_start_time = start;
  return m;
}

struct ModuleNode {
  std::string id;
  int64_t start = 0;
  std::shared_ptr<FakeClusterManager> cm = std::make_shared<FakeClusterManager>();
  std::shared_ptr<FakeView> view;
  std::shared_ptr<RecordedMemberRecords> records = std::make_shared<RecordedMemberRecords>();
  std::shared_ptr<P2pModule> module;
  std::shared_ptr<TcpTransport> transport;
  std::shared_ptr<FakeStartup> startup;  // holds the tier event receiver
  std::atomic<int> requests{0};           // requests its echo handler saw
};

class TcpModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const varnok_testing::TempDir dir("varnok-tcp-module-log");
    varnok_util::log::LogEnv env;
    env.varnok_log = "warn";
    varnok_util::log::init_log_with_env(dir.path(), "tcp-module-test", std::make_shared<StderrLog>(), env);
    ASSERT_TRUE(set_process_tcp_thread_tuning(
        {.reactor_shard_count = 2, .wait_mode = TcpReactorWaitMode::EventDriven, .control_lane_count = 1}));
  }
  void SetUp() override {
    rt_ = vf::Runtime::create({.name = "tcp-module", .worker_threads = 2});
    make(a_, "node-a", 101, {"node-b", 202});
    make(b_, "node-b", 202, {"node-a", 101});
    connect_a_to_b();
    install_echo(b_, *rt_);
    install_echo(a_, *rt_);
  }
  void TearDown() override {
    a_.view->begin_shutdown();
    b_.view->begin_shutdown();
    rt_->shutdown();
  }

  // A node core that knows itself and `peer`, with a direct route to it, owning a real TCP node.
  void make(ModuleNode& n, const std::string& id, int64_t start, const PeerGen& peer) {
    n.id = id;
    n.start = start;
    n.cm->self = member(id, start);
    n.cm->set_members({member(id, start), member(peer.peer_id, peer.node_start_time)});
    n.view = std::make_shared<FakeView>(n.cm);
    n.view->rt = rt_.get();
    FakeSnapshot snap;
    snap.self = {id, start};
    for (const PeerGen& gen : {PeerGen{id, start}, peer}) {
      FakePeer fp;
      fp.gen = gen;
      fp.direct = gen.peer_id != id;
      snap.peers[gen.peer_id] = fp;
    }
    auto store = std::make_shared<TierSnapshotStore>(std::make_shared<const TierSnapshot>(snap.build()));
    n.module = P2pModule::create({});
    n.module->attach_view(n.view);
    auto node = create_module_tcp_node({n.module, n.records, std::string(testing::kTestCommit), nullptr});
    ASSERT_TRUE(node) << node.error();
    n.transport = std::make_shared<TcpTransport>(*node);
    auto endpoint = std::make_shared<TcpSendEndpoint>(*node);
    auto queue = vf::mpsc_bounded<TransportSendLoopMsg>(1);
    auto handle = std::make_shared<TransportHandle>(endpoint, endpoint, std::move(queue.first));
    n.startup = std::make_shared<FakeStartup>(store, handle);
    ASSERT_TRUE(run(n.module->init2_for_init_dag(n.startup)));
    n.module->register_rpc_response_msg_id(kResp);
  }

  void connect_a_to_b() {
    std::optional<uint16_t> port;
    for (int attempt = 0; attempt < 20 && !port; ++attempt) {
      const auto candidate = static_cast<uint16_t>(varnok_testing::pick_free_port());
      if (run(b_.transport->try_start_listen_loop(candidate))) port = candidate;
    }
    ASSERT_TRUE(port);
    EXPECT_EQ(b_.records->published.load(), *port);
    auto ready = std::make_shared<std::promise<std::string>>();
    NodeIdentifier target{b_.id, {"127.0.0.1"}, *port, static_cast<uint64_t>(b_.start)};
    // Pending for as long as the connection lives.
    connection_ = rt_->spawn(a_.transport->connect_to(target, 10s, [ready](const std::string& peer) {
      ready->set_value(peer);
    }));
    auto fut = ready->get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), b_.id);
    // B registers its side of the lanes on its own; it can send back once it reports them ready.
    ASSERT_TRUE(run(conn_ready(*b_.startup->events_rx, PeerGen{a_.id, a_.start})));
  }

  // Whether the node core reported a ready connection to `peer` within a bound.
  static Task<bool> conn_ready(vf::Receiver<TierEvent>& rx, PeerGen peer) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= 0ns) co_return false;
      auto ev = co_await vf::timeout(left, rx.recv());
      if (!ev || !*ev) co_return false;
      const auto* ready = std::get_if<tier_event::ConnReady>(&**ev);
      if (ready && ready->peer == peer) co_return true;
    }
  }

  // Answers kReq with "re:" + payload. Handlers run on the reactor thread, outside the runtime.
  static void install_echo(ModuleNode& n, vf::Runtime& rt) {
    n.module->regist_dispatch_raw(kReq, [&rt, &n](const std::string& from, P2pModule& mod, const MsgPackHeadMeta& head,
                                              const Bytes& body, RpcTransportPolicy policy, InboundLocalObserve obs) {
      ++n.requests;
      std::string reply = "re:" + std::string(body.as_string_view());
      rt.spawn([](std::shared_ptr<P2pModule> m, std::string target, std::string hop, uint64_t task,
                   RpcTransportPolicy policy, InboundLocalObserve obs, std::string reply) -> Task<void> {
        // Built outside the co_await: g++ 12 destroys an aggregate temporary there twice.
        auto send = m->send_resp_raw(target, hop, task, kResp, policy, RpcResponseObserveContext::make(obs),
                                     WireMessageBody{Bytes::from_string(std::move(reply)), {}});
        auto r = co_await std::move(send);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
      }(mod.shared_from_this(), head.relay.logical_source_peer_id, from, head.task_id, policy, obs,
                std::move(reply)));
      return std::expected<void, P2pError>{};
    });
  }

  std::expected<RpcCallRawObservedOutput, P2pError> call(ModuleNode& from, const ModuleNode& to, std::string payload,
                                                         std::chrono::nanoseconds timeout) {
    return run(from.module->call_raw_observed(to.id, kReq, WireMessageBody{Bytes::from_string(std::move(payload)), {}},
                                              timeout, RpcTransportPolicy::ForceTransport));
  }

  template <class T>
  T run(Task<T> t) {
    auto r = rt_->spawn(std::move(t)).join();
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
  }

  std::shared_ptr<vf::Runtime> rt_;
  ModuleNode a_, b_;
  vf::JoinHandle<std::expected<void, std::string>> connection_;
};

TEST_F(TcpModuleTest, CallsAndResponsesCrossRealTcpBothWaysOnControlAndBulkLanes) {
  const std::string bulk(1 << 20, 'x');  // above the bulk threshold and the chunk size
  struct Case {
    ModuleNode* from;
    ModuleNode* to;
    std::string payload;
  };
  for (const Case& c : {Case{&a_, &b_, "small"}, Case{&b_, &a_, "back"}, Case{&a_, &b_, bulk}, Case{&b_, &a_, bulk}}) {
    auto out = call(*c.from, *c.to, c.payload, 10s);
    ASSERT_TRUE(out) << c.from->id << " -> " << c.to->id << ": " << out.error().display();
    EXPECT_EQ(out->message.body.as_string_view(), "re:" + c.payload);
    EXPECT_EQ(out->message.head.relay.logical_source_peer_id, c.to->id);
    const auto& obs = out->message.local_observe;
    EXPECT_NE(obs.frame_recv_done_ts_us, 0u);
    EXPECT_LE(obs.frame_recv_done_ts_us, obs.transport_stamp_ts_us);
    EXPECT_LE(obs.dispatch_enqueued_ts_us, obs.dispatch_started_ts_us);
    EXPECT_NE(obs.complete_pending_call_ts_us, 0u);
  }
  EXPECT_EQ(P2pModuleTestPeer::pending_call_count(*a_.module), 0u);
}

TEST_F(TcpModuleTest, RequestFromUnknownGenerationIsDroppedAndConnectionStays) {
  // B now knows a newer generation of A: A's requests over the old connection are not heard.
  b_.cm->set_members({member(b_.id, b_.start), member(a_.id, 999)});
  const int lookups = b_.cm->member_lookups.load();
  auto dropped = call(a_, b_, "late", 300ms);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().display().find("Timeout") != std::string::npos) << dropped.error().display();
  // B's check of the request's sender has run (nothing else looks members up while the
  // connection is idle), so the request was refused and not merely late.
  ASSERT_TRUE(varnok_testing::eventually([&] { return b_.cm->member_lookups.load() > lookups; }));
  // A refused message leaves the connection open; the request after it on the same lane is heard
  // (and the refused one, had it been heard, would have been counted before it).
  b_.cm->set_members({member(b_.id, b_.start), member(a_.id, a_.start)});
  auto out = call(a_, b_, "again", 10s);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->message.body.as_string_view(), "re:again");
  EXPECT_EQ(b_.requests.load(), 1);
}

TEST(TcpDispatchReadyWait, ReturnsWhenReadyOrAtTheDeadline) {
  int checks = 0;
  EXPECT_TRUE(wait_until_ready([&] { return ++checks == 200; }, 5s));  // past spin and yield phases
  EXPECT_EQ(checks, 200);
  EXPECT_FALSE(wait_until_ready([] { return false; }, 5ms));
}

}  // namespace
}  // namespace communication_core::p2p::tcp
