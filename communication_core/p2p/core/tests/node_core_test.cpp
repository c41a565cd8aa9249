#include "communication_core/p2p/core/tests/fake_node.h"
#include "testing/poll.h"
#include "testing/temp_dir.h"
#include "varnok_util/log/setup.h"
#include "communication_core/p2p/core/tests/p2p_module_test_peer.h"

#include <gtest/gtest.h>

namespace communication_core::testing {
namespace {

using namespace std::chrono_literals;
namespace vf = varnok_framework;

constexpr uint32_t kReq = 3001, kResp = 3002;

// Collects the messages of the node core's log events while a test holds the capture on.
class CapturedLog final : public varnok_util::log::ExtraSink {
 public:
  // Logging is set up once per process; every test shares this sink.
  static CapturedLog& instance() {
    static const auto sink = [] {
      static const varnok_testing::TempDir dir("varnok-core-log");
      auto s = std::make_shared<CapturedLog>();
      varnok_util::log::LogEnv env;
      env.varnok_log = "error";
      varnok_util::log::init_log_with_env(dir.path(), "core-test", s, env);
      return s;
    }();
    return *sink;
  }
  void on_event(const varnok_util::log::Event& e) override {
    std::lock_guard lock(mu_);
    if (on_ && e.target == "communication_core::p2p") lines_.emplace_back(e.message);
  }
  void start() {
    std::lock_guard lock(mu_);
    lines_.clear();
    on_ = true;
  }
  void stop() {
    std::lock_guard lock(mu_);
    on_ = false;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  bool on_ = false;
  std::vector<std::string> lines_;
};

class NodeCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = vf::Runtime::create({.name = "core-test", .worker_threads = 2}); }
  void TearDown() override {
    for (auto& [id, n] : nodes_) n->view->begin_shutdown();
    rt_->shutdown();
  }

  FakeNode& add(const std::string& id) {
    auto n = std::make_unique<FakeNode>();
    n->id = id;
    n->cm->self = member(id);
    n->view = std::make_shared<FakeView>(n->cm);
    n->view->rt = rt_.get();
    n->store = std::make_shared<TierSnapshotStore>(std::make_shared<const TierSnapshot>());
    n->startup = std::make_shared<FakeStartup>(n->store, make_fake_transport_handle(net_, id));
    n->module = P2pModule::create({});
    n->module->attach_view(n->view);
    net_.nodes[id] = n->module;
    auto& ref = *n;
    nodes_[id] = std::move(n);
    return ref;
  }
  static int64_t start_of(const std::string& id) { return 1000 + static_cast<int64_t>(id.size()); }
  static ClusterMember member(const std::string& id) {
    ClusterMember m;
    m.id = id;
    m.node_start_time = start_of(id);
    return m;
  }
  // Every node knows every node; `links` lists the direct lanes.
  void wire_up(std::set<std::pair<std::string, std::string>> links,
               std::set<std::string> relays = {}) {
    auto linked = [&](const std::string& x, const std::string& y) {
      return links.contains({x, y}) || links.contains({y, x});
    };
    for (auto& [id, n] : nodes_) {
      FakeSnapshot s;
      s.self = {id, start_of(id)};
      for (auto& [pid, p] : nodes_) {
        FakePeer fp;
        fp.gen = {pid, start_of(pid)};
        fp.direct = pid != id && linked(id, pid);
        fp.relay = relays.contains(pid);
        s.peers[pid] = fp;
        n->cm->add_member(member(pid));
        // What the other nodes publish as their direct links.
        if (pid != id)
          for (auto& [qid, q] : nodes_)
            if (qid != pid && linked(pid, qid)) s.graph[pid].push_back(qid);
      }
      snaps_[id] = s;
      n->set_snapshot(s);
    }
    for (auto& [id, n] : nodes_) ASSERT_TRUE(run(n->module->init2_for_init_dag(n->startup)));
  }
  template <class T>
  T run(Task<T> t) {
    auto r = rt_->spawn(std::move(t)).join();
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
  }
  // Answers kReq with the request's payload reversed order: "re:" + payload.
  void install_echo(FakeNode& n) {
    n.module->regist_dispatch_raw(kReq, [this](const std::string& from, P2pModule& m,
                                               const MsgPackHeadMeta& head, const Bytes& body,
                                               RpcTransportPolicy policy, InboundLocalObserve obs) {
      std::string reply = "re:" + std::string(body.as_string_view());
      last_task_id_ = head.task_id;
      vf::spawn([](std::shared_ptr<P2pModule> m, std::string target, std::string hop,
                   uint64_t task, RpcTransportPolicy policy, InboundLocalObserve obs,
                   std::string reply) -> Task<void> {
        // Built outside the co_await: g++ 12 destroys an aggregate temporary there twice.
        auto send = m->send_resp_raw(target, hop, task, kResp, policy,
                                     RpcResponseObserveContext::make(obs),
                                     WireMessageBody{Bytes::from_string(std::move(reply)), {}});
        auto r = co_await std::move(send);
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
      }(m.shared_from_this(), head.relay.logical_source_peer_id, from, head.task_id, policy, obs,
                std::move(reply)));
      return std::expected<void, P2pError>{};
    });
  }
  Task<std::expected<RpcCallRawObservedOutput, P2pError>> call(FakeNode& from, std::string to,
                                                                std::string payload,
                                                                std::chrono::nanoseconds timeout) {
    from.module->register_rpc_response_msg_id(kResp);
    return from.module->call_raw_observed(
        std::move(to), kReq, WireMessageBody{Bytes::from_string(std::move(payload)), {}}, timeout,
        RpcTransportPolicy::ForceTransport);
  }

  // The next tier event of kind E that the node sent to its tier manager (others are skipped);
  // E = TierEvent takes any.
  template <class E>
  std::optional<E> next_event(FakeNode& n, std::chrono::milliseconds limit = 2000ms) {
    auto& rx = *n.startup->events_rx;
    return run([](vf::Receiver<TierEvent>& rx, std::chrono::milliseconds limit)
                   -> Task<std::optional<E>> {
      const auto until = std::chrono::steady_clock::now() + limit;
      for (;;) {
        auto left = until - std::chrono::steady_clock::now();
        if (left <= 0ns) co_return std::nullopt;
        auto ev = co_await vf::timeout(left, rx.recv());
        if (!ev || !*ev) co_return std::nullopt;
        if constexpr (std::is_same_v<E, TierEvent>) {
          co_return std::move(**ev);
        } else if (auto* e = std::get_if<E>(&**ev)) {
          co_return std::move(*e);
        }
      }
    }(rx, limit));
  }

  std::shared_ptr<vf::Runtime> rt_;
  FakeNetwork net_;
  std::map<std::string, std::unique_ptr<FakeNode>> nodes_;
  std::map<std::string, FakeSnapshot> snaps_;
  std::atomic<uint64_t> last_task_id_{0};
};

TEST_F(NodeCoreTest, CallAndResponseDirectAndLocal) {
  auto& a = add("a");
  auto& b = add("bb");
  wire_up({{"a", "bb"}});
  install_echo(b);
  install_echo(a);
  auto out = run(call(a, "bb", "hi", 5s));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->message.body.as_string_view(), "re:hi");
  EXPECT_EQ(out->message.head.relay.logical_source_peer_id, "bb");
  EXPECT_EQ(out->request_path_kind, RpcCallRequestPathKind::Slow);
  EXPECT_NE(out->message.local_observe.complete_pending_call_ts_us, 0u);

  auto local = run(call(a, "a", "me", 5s));
  ASSERT_TRUE(local) << local.error().display();
  EXPECT_EQ(local->message.body.as_string_view(), "re:me");
  EXPECT_EQ(local->request_path_kind, RpcCallRequestPathKind::Unknown);
  EXPECT_EQ(P2pModuleTestPeer::pending_call_count(*a.module), 0u);
}

TEST_F(NodeCoreTest, ForgedResponseIsDroppedAndCallTimesOut) {
  auto& a = add("a");
  auto& b = add("bb");
  add("evil");
  wire_up({{"a", "bb"}, {"a", "evil"}});
  b.module->regist_dispatch_raw(kReq, [this](const std::string&, P2pModule&,
                                             const MsgPackHeadMeta& head, const Bytes&,
                                             RpcTransportPolicy, InboundLocalObserve) {
    last_task_id_ = head.task_id;  // b never answers
    return std::expected<void, P2pError>{};
  });
  // Long enough for the forged answer to arrive while the call still waits.
  auto pending = rt_->spawn(call(a, "bb", "x", 3s));
  ASSERT_TRUE(varnok_testing::eventually([&] { return last_task_id_ != 0; }));
  // "evil" knows the task id and claims to be bb.
  auto forged = encode_wire_message_buf(kResp, last_task_id_,
                                        MsgPackRelay{"bb", start_of("bb"), "a", start_of("a"), 0},
                                        WireMessageBody{Bytes::from_string("forged"), {}});
  ASSERT_TRUE(forged);
  MsgPackHeadMeta head = decode_head(forged->to_bytes().span())->first;
  EXPECT_FALSE(a.module->is_matched_pending_response_head(head, "evil"));
  EXPECT_TRUE(a.module->is_matched_pending_response_head(head, "bb"));
  EXPECT_FALSE(a.module->should_accept_inbound_peer_wire_head("intruder", 1, &head));
  net_.deliver("evil", "a", forged->to_bytes());
  auto out = pending.join();
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().display(), "Timeout: deadline has elapsed");
  EXPECT_EQ(P2pModuleTestPeer::pending_call_count(*a.module), 0u);
}

TEST_F(NodeCoreTest, NewPeerMissingFromTheSnapshotIsCheckedAgainstMembership) {
  add("a");
  auto& b = add("bb");
  wire_up({{"a", "bb"}});
  std::atomic<int> delivered{0};
  b.module->regist_dispatch_raw(kReq, [&](const std::string&, P2pModule&, const MsgPackHeadMeta&, const Bytes&,
                                          RpcTransportPolicy, InboundLocalObserve) {
    ++delivered;
    return std::expected<void, P2pError>{};
  });
  const auto request_from_a = [&](int64_t a_start) {
    auto frame = encode_wire_message_buf(kReq, 7, MsgPackRelay{"a", a_start, "bb", start_of("bb"), 0},
                                         WireMessageBody{Bytes::from_string("x"), {}});
    net_.deliver("a", "bb", frame->to_bytes());
  };
  // The peer's run as the snapshot or, before the snapshot has one, the membership cache knows it.
  struct Case {
    const char* name;
    bool in_snapshot;
    std::optional<int64_t> snapshot_start;
    bool in_members;
    int64_t sent_start;
    bool delivered;
  };
  const Case cases[] = {
      {"snapshot has the run", true, start_of("a"), true, start_of("a"), true},
      {"not yet in the snapshot, a member", false, std::nullopt, true, start_of("a"), true},
      {"in the snapshot without a run yet, a member", true, std::nullopt, true, start_of("a"), true},
      {"not yet in the snapshot, an older run", false, std::nullopt, true, start_of("a") - 1, false},
      {"snapshot knows another run", true, start_of("a") + 1, true, start_of("a"), false},
      {"unknown everywhere", false, std::nullopt, false, start_of("a"), false},
  };
  for (const auto& c : cases) {
    FakeSnapshot s = snaps_["bb"];
    if (!c.in_snapshot) {
      s.peers.erase("a");
    } else if (c.snapshot_start) {
      s.peers["a"].gen.node_start_time = *c.snapshot_start;
    }
    b.set_snapshot(s);
    if (!c.in_snapshot || !c.snapshot_start) {
      TierSnapshot built = s.build();
      if (c.in_snapshot) built.peers["a"].peer_gen.reset();
      b.store->store(std::make_shared<const TierSnapshot>(std::move(built)));
    }
    b.cm->set_members({member("bb")});
    if (c.in_members) b.cm->add_member(member("a"));
    const int before = delivered.load();
    request_from_a(c.sent_start);
    EXPECT_EQ(delivered.load() - before, c.delivered ? 1 : 0) << c.name;
  }
}

TEST_F(NodeCoreTest, AbandonedCallLeavesNoPendingEntry) {
  auto& a = add("a");
  add("bb");
  wire_up({{"a", "bb"}});
  std::vector<vf::JoinHandle<std::expected<RpcCallRawObservedOutput, P2pError>>> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(rt_->spawn(call(a, "bb", "x", 30s)));
  EXPECT_TRUE(
      varnok_testing::eventually([&] { return P2pModuleTestPeer::pending_call_count(*a.module) == 20; }));
  for (auto& c : calls) c.abort();
  for (auto& c : calls) EXPECT_FALSE(c.join());
  EXPECT_EQ(P2pModuleTestPeer::pending_call_count(*a.module), 0u);
}

TEST_F(NodeCoreTest, RelayPathCarriesCallAndResponse) {
  auto& a = add("a");
  add("relay");
  auto& c = add("ccc");
  wire_up({{"a", "relay"}, {"relay", "ccc"}}, {"relay"});
  // a and ccc reach each other only through the relay.
  install_echo(c);
  EXPECT_EQ(a.module->peek_p2p_link_state("ccc"), TransferLinkP2pState::Relayed);
  auto out = run(call(a, "ccc", "via", 5s));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->message.body.as_string_view(), "re:via");
  EXPECT_EQ(out->message.head.relay.remaining_hops, 0);
}

TEST_F(NodeCoreTest, RelayDropsFramesWithoutBudgetOrFromNonRelay) {
  add("a");
  auto& r = add("relay");
  add("ccc");
  add("ddd");
  wire_up({{"a", "relay"}}, {"relay"});
  CapturedLog& log = CapturedLog::instance();
  log.start();
  auto frame = [&](uint8_t hops) {
    return encode_wire_message_buf(kReq, 1, MsgPackRelay{"a", start_of("a"), "ccc", start_of("ccc"), hops},
                                   {})->to_bytes();
  };
  P2pModuleTestPeer::dispatch(*r.module, "a", frame(1));   // target not reachable, no budget left
  P2pModuleTestPeer::dispatch(*r.module, "ddd", frame(3));  // sender is neither the source nor a relay
  P2pModuleTestPeer::dispatch(*r.module, "a", frame(7));    // invalid budget
  std::string all;
  const auto logged_all_three = [&] {
    all.clear();
    for (auto& l : log.lines()) all += l + "\n";
    return all.find("no remaining hop budget") != std::string::npos &&
           all.find("immediate sender is not a relay") != std::string::npos &&
           all.find("invalid remaining_hops") != std::string::npos;
  };
  EXPECT_TRUE(varnok_testing::eventually(logged_all_three)) << all;
  log.stop();
  EXPECT_EQ(net_.sends.load(), 0);
}

TEST_F(NodeCoreTest, ResponseFallsBackToReplyNextHop) {
  add("a");
  add("relay");
  auto& c = add("ccc");
  wire_up({{"a", "relay"}, {"relay", "ccc"}, {"a", "ccc"}}, {"relay"});
  install_echo(c);
  // ccc's direct lane back to a breaks: the response goes back through the relay it came from.
  net_.broken.insert({"ccc", "a"});
  auto out_task = [&]() -> Task<std::expected<void, P2pError>> {
    auto send = c.module->send_resp_raw("a", "relay", 42, kResp, RpcTransportPolicy::ForceTransport,
                                        RpcResponseObserveContext::make({}),
                                        WireMessageBody{Bytes::from_string("r"), {}});
    co_return co_await std::move(send);
  };
  auto r = run(out_task());
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  // Failed direct send, fallback to the relay, the relay's worker delivers to a.
  EXPECT_TRUE(varnok_testing::eventually([&] { return net_.sends.load() >= 3; }));
  EXPECT_EQ(net_.sends.load(), 3);
}

// The deadlines here are far above any scheduling delay; a wait that should end early is checked
// against half its deadline, so only a wait that runs to the deadline fails the check.
TEST_F(NodeCoreTest, FirstRouteGateWaitsOncePerRunPair) {
  auto& a = add("a");
  add("bb");
  wire_up({});  // a knows bb but has no lane to it
  const PeerGen bb{"bb", start_of("bb")};
  constexpr auto kLimit = 20s;
  auto resolve_after = [&](std::string target, std::chrono::nanoseconds limit) {
    return rt_->spawn(
        P2pModuleTestPeer::resolve(*a.module, std::move(target), std::chrono::steady_clock::now() + limit));
  };
  auto resolve = [&](std::string target, std::chrono::nanoseconds limit) {
    auto r = resolve_after(std::move(target), limit).join();
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
  };
  // A lane that comes up while the first caller waits ends the wait.
  auto waiting = resolve_after("bb", kLimit);
  ASSERT_TRUE(
      varnok_testing::eventually([&] { return P2pModuleTestPeer::first_route_gate_count(*a.module) == 1; }));
  auto s = snaps_["a"];
  s.peers["bb"].direct = true;
  auto t0 = std::chrono::steady_clock::now();
  a.set_snapshot(s);
  auto joined = waiting.join();
  ASSERT_TRUE(joined);
  auto route = std::move(*joined);
  ASSERT_TRUE(route) << route.error().display();
  EXPECT_EQ(route->lane, P2pLane::Direct);
  EXPECT_EQ(route->target, bb);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kLimit / 2);

  // The gate of that pair is done: without a lane the next call fails at once.
  a.set_snapshot(snaps_["a"]);
  t0 = std::chrono::steady_clock::now();
  auto fails = resolve("bb", kLimit);
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error(), (P2pError{P2pError::NoConnectionReady{"bb"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kLimit / 2);
  EXPECT_EQ(P2pModuleTestPeer::first_route_gate_count(*a.module), 1u);

  // bb restarts: a new run is a new pair, which waits once again (here until its deadline).
  auto restarted = snaps_["a"];
  restarted.peers["bb"].gen.node_start_time += 1;
  a.set_snapshot(restarted);
  t0 = std::chrono::steady_clock::now();
  fails = resolve("bb", 300ms);
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error(), (P2pError{P2pError::NoConnectionReady{"bb"}}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  // The done gate of the run that is no longer current was dropped when the new gate was made.
  EXPECT_EQ(P2pModuleTestPeer::first_route_gate_count(*a.module), 1u);

  auto unknown = resolve("nobody", 1s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (P2pError{P2pError::NodeNotFound{"nobody"}}));
}

// A waiting first caller stops as soon as the run it waits for is no longer current, and goes on
// with the run that replaced it.
TEST_F(NodeCoreTest, FirstRouteGateEndsWhenItsRunIsReplaced) {
  auto& a = add("a");
  add("bb");
  wire_up({});
  constexpr auto kLimit = 20s;
  auto waiting =
      rt_->spawn(P2pModuleTestPeer::resolve(*a.module, "bb", std::chrono::steady_clock::now() + kLimit));
  ASSERT_TRUE(
      varnok_testing::eventually([&] { return P2pModuleTestPeer::first_route_gate_count(*a.module) == 1; }));
  auto s = snaps_["a"];
  s.peers["bb"].gen.node_start_time += 1;
  s.peers["bb"].direct = true;
  const auto t0 = std::chrono::steady_clock::now();
  a.set_snapshot(s);
  auto joined = waiting.join();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().display();
  EXPECT_EQ((*joined)->target.node_start_time, start_of("bb") + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kLimit / 2);
}

TEST_F(NodeCoreTest, FastPathBypassAndFallbackTable) {
  auto& a = add("a");
  add("bb");
  wire_up({{"a", "bb"}});
  auto observe = std::make_shared<FakeObserve>();
  a.cm->observe = observe;
  auto engine = std::make_shared<FakeEngine>();
  engine->offers_fast_path = true;
  auto attach = rt_->spawn(a.module->attach_transfer_engine(engine));
  auto attached = next_event<tier_event::TransferEngineAttached>(a);
  ASSERT_TRUE(attached);
  attached->reply.send(std::expected<void, TransferEngineError>{});
  auto attach_result = attach.join();
  ASSERT_TRUE(attach_result && *attach_result);

  // bb's fast path is marked ready for epoch 7 in a's snapshot.
  auto s = snaps_["a"];
  s.peers["bb"].epoch = 7;
  s.peers["bb"].fast_ready = true;
  a.set_snapshot(s);
  const PeerGen bb{"bb", start_of("bb")};
  using Answer = FakeEngine::Answer;
  struct Case {
    std::string name;
    uint32_t msg_id;
    RpcTransportPolicy policy;
    bool ready;
    std::optional<uint64_t> epoch;
    Answer answer;
    std::optional<uint64_t> want;
    std::vector<std::string> labels;
    bool reports_lost;
  };
  const auto allow = RpcTransportPolicy::AllowTransferRpcFastPath;
  const Case cases[] = {
      {"forced transport", 7001, RpcTransportPolicy::ForceTransport, true, 7, Answer::Sent,
       std::nullopt, {"user_rpc_request_fast_path_bypass_transport_policy"}, false},
      {"peer not ready", 7002, allow, false, 7, Answer::Sent, std::nullopt,
       {"user_rpc_response_fast_path_bypass_peer_not_ready"}, false},
      {"no epoch", 7001, allow, true, std::nullopt, Answer::Sent, std::nullopt,
       {"user_rpc_request_fast_path_bypass_backend_epoch_missing"}, false},
      {"sent", 7001, allow, true, 7, Answer::Sent, 7, {}, false},
      {"engine not ready", 7001, allow, true, 7, Answer::NotReady, std::nullopt,
       {"user_rpc_request_fast_path_fallback_send_not_ready"}, true},
      {"engine error", 7002, allow, true, 7, Answer::Error, std::nullopt,
       {"user_rpc_response_fast_path_fallback_send_error"}, true},
      {"other ids are never counted", 3001, RpcTransportPolicy::ForceTransport, true, 7,
       Answer::Sent, std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine->answer = c.answer;
    RpcFastPath::Offer offer;
    offer.transfer_backend_epoch = c.epoch;
    offer.self_label = "a";
    offer.target = bb;
    offer.to = "bb";
    offer.task_id = 1;
    offer.metric_bytes = 10;
    offer.wire = Bytes::from_string("frame");
    offer.msg_id = c.msg_id;
    offer.policy = c.policy;
    offer.transfer_rpc_ready = c.ready;
    offer.record_user_rpc_metric = true;
    EXPECT_EQ(run(P2pModuleTestPeer::try_send_fast_path(*a.module, std::move(offer))), c.want);
    EXPECT_EQ(observe->take(), c.labels);
    auto lost = next_event<tier_event::TransferRpcPeerLost>(a, c.reports_lost ? 2000ms : 50ms);
    EXPECT_EQ(lost.has_value(), c.reports_lost);
    if (lost) {
      EXPECT_EQ(lost->peer, bb);
      EXPECT_EQ(lost->backend_epoch, 7u);
    }
  }
}

TEST_F(NodeCoreTest, AttachTransferEngineReportsTheTierManagersAnswer) {
  auto& a = add("a");
  wire_up({});
  auto engine = std::make_shared<FakeEngine>();
  auto attach = rt_->spawn(a.module->attach_transfer_engine(engine));
  auto attached = next_event<tier_event::TransferEngineAttached>(a);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->engine, engine);
  attached->reply.send(std::unexpected(TransferEngineError{"no rdma device"}));
  auto r = attach.join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), P2pError::other("attach_transfer_engine start failed: no rdma device"));

  // Before init2 there is no tier manager to tell.
  auto fresh = P2pModule::create({});
  auto view = std::make_shared<FakeView>(a.cm);
  view->rt = rt_.get();
  fresh->attach_view(view);
  auto early = run(fresh->attach_transfer_engine(std::make_shared<FakeEngine>()));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(),
            P2pError::other("tier_event_tx is not initialized before attach_transfer_engine"));
}

TEST_F(NodeCoreTest, ListenersTurnMembershipAndRdmaChangesIntoTierEvents) {
  auto& a = add("a");
  add("bb");
  wire_up({{"a", "bb"}});
  // Seeding: every current member and the current RDMA configuration, from two listeners.
  std::set<std::string> seeded;
  int rdma_seeded = 0;
  for (int i = 0; i < 3; ++i) {
    auto ev = next_event<TierEvent>(a);
    ASSERT_TRUE(ev);
    if (auto* up = std::get_if<tier_event::MemberUpsert>(&*ev)) seeded.insert(up->member.id);
    rdma_seeded += std::holds_alternative<tier_event::SelfRdmaConfigUpdated>(*ev);
  }
  EXPECT_EQ(seeded, (std::set<std::string>{"a", "bb"}));
  EXPECT_EQ(rdma_seeded, 1);

  a.cm->publish(varnok_davad_contract::MemberJoined{member("ccc")});
  auto joined = next_event<tier_event::MemberUpsert>(a);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->member.id, "ccc");
  a.cm->publish(varnok_davad_contract::MemberLeft{"bb"});
  auto left = next_event<tier_event::MemberLeft>(a);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->peer_id, "bb");

  MemberRdmaResolvedConfig cfg;
  cfg.effective_enabled_devices = {"mlx5_0"};
  a.cm->set_rdma(cfg);
  auto rdma = next_event<tier_event::SelfRdmaConfigUpdated>(a);
  ASSERT_TRUE(rdma);
  EXPECT_EQ(rdma->config, cfg);

  // A receiver that fell behind replays the whole membership.
  for (int i = 0; i < 20; ++i) a.cm->publish(varnok_davad_contract::MemberUpdated{member("bb")});
  int upserts = 0;
  while (upserts < 2 && next_event<tier_event::MemberUpsert>(a, 10s)) ++upserts;
  EXPECT_EQ(upserts, 2);
}

TEST_F(NodeCoreTest, RelayCapsQueryIsAnsweredFromTheSnapshot) {
  auto& a = add("a");
  auto& r = add("relay");
  add("ccc");
  wire_up({{"a", "relay"}, {"relay", "ccc"}}, {"relay"});
  // a asks the relay; the relay answers over the lane back to a, whose handler hands the answer
  // to its relay capability worker.
  auto query = encode_wire_message_buf(
      msg_id::RelayCapsQuery, 77,
      MsgPackRelay{"a", start_of("a"), "relay", start_of("relay"), 0}, {});
  ASSERT_TRUE(query);
  P2pModuleTestPeer::dispatch(*r.module, "a", query->to_bytes());
  const auto next_answer = [&] {
    return run([](vf::Receiver<RelayCapsWorkerMsg>& rx) -> Task<std::optional<RelayCapsWorkerMsg>> {
      auto m = co_await vf::timeout(10s, rx.recv());
      if (!m || !*m) co_return std::nullopt;
      co_return std::move(**m);
    }(*a.startup->caps_rx));
  };
  auto got = next_answer();
  ASSERT_TRUE(got);
  auto* resp = std::get_if<relay_caps_msg::QueryResp>(&*got);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->task_id, 77u);
  const std::vector<PeerGen> reach{{"a", start_of("a")}, {"ccc", start_of("ccc")}};
  EXPECT_EQ(resp->resp.deliverable_targets, reach);
  EXPECT_EQ(resp->resp.reachable_targets, reach);

  // A query with a typed part is refused and not answered.
  auto bad = encode_wire_message_buf(msg_id::RelayCapsQuery, 78,
                                     MsgPackRelay{"a", start_of("a"), "relay", start_of("relay"), 0},
                                     WireMessageBody{Bytes::from_string("x"), {}});
  const int before = net_.sends.load();
  P2pModuleTestPeer::dispatch(*r.module, "a", bad->to_bytes());
  // A good query after it is answered; an answer to the bad one would have come with it.
  P2pModuleTestPeer::dispatch(*r.module, "a", query->to_bytes());
  auto next = next_answer();
  ASSERT_TRUE(next);
  resp = std::get_if<relay_caps_msg::QueryResp>(&*next);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->task_id, 77u);
  EXPECT_EQ(net_.sends.load(), before + 1);
}

}  // namespace
}  // namespace communication_core::testing
