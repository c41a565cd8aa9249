#include "communication_core/p2p/core/core_log.h"
#include "communication_core/p2p/core/tests/fake_node.h"

#include <gtest/gtest.h>

namespace communication_core::testing {
namespace {

using namespace std::chrono_literals;
namespace vf = varnok_framework;

constexpr uint32_t kReq = 3001, kResp = 3002;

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
    n->cm->self = ClusterMember{id, start_of(id), {}};
    n->view = std::make_shared<FakeView>(n->cm);
    n->view->rt = rt_.get();
    n->store = std::make_shared<TierSnapshotStore>(std::make_shared<FakeSnapshot>());
    n->startup = std::make_shared<FakeStartup>(n->store, std::make_shared<FakeTransport>(net_, id));
    n->module = P2pModule::create({});
    n->module->attach_view(n->view);
    net_.nodes[id] = n->module;
    auto& ref = *n;
    nodes_[id] = std::move(n);
    return ref;
  }
  static int64_t start_of(const std::string& id) { return 1000 + static_cast<int64_t>(id.size()); }
  // Every node knows every node; `links` lists the direct lanes.
  void wire_up(std::set<std::pair<std::string, std::string>> links,
               std::set<std::string> relays = {}) {
    for (auto& [id, n] : nodes_) {
      FakeSnapshot s;
      s.self = {id, start_of(id)};
      for (auto& [pid, p] : nodes_) {
        FakePeer fp{{pid, start_of(pid)}};
        fp.direct = pid == id || links.contains({id, pid}) || links.contains({pid, id});
        fp.relay = relays.contains(pid);
        s.peers[pid] = fp;
        n->cm->members.push_back(ClusterMember{pid, start_of(pid), {}});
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
        auto r = co_await m->send_resp_raw(target, hop, task, kResp, policy,
                                           RpcResponseObserveContext::make(obs),
                                           WireMessageBody{Bytes::from_string(std::move(reply)), {}});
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
  EXPECT_EQ(out->request_path_kind, 2);
  EXPECT_NE(out->message.local_observe.complete_pending_call_ts_us, 0u);

  auto local = run(call(a, "a", "me", 5s));
  ASSERT_TRUE(local) << local.error().display();
  EXPECT_EQ(local->message.body.as_string_view(), "re:me");
  EXPECT_EQ(local->request_path_kind, 0);
  EXPECT_EQ(a.module->pending_call_count(), 0u);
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
  auto pending = rt_->spawn(call(a, "bb", "x", 400ms));
  for (int i = 0; i < 200 && last_task_id_ == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_NE(last_task_id_.load(), 0u);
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
  EXPECT_EQ(a.module->pending_call_count(), 0u);
}

TEST_F(NodeCoreTest, AbandonedCallLeavesNoPendingEntry) {
  auto& a = add("a");
  add("bb");
  wire_up({{"a", "bb"}});
  std::vector<vf::JoinHandle<std::expected<RpcCallRawObservedOutput, P2pError>>> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(rt_->spawn(call(a, "bb", "x", 30s)));
  for (int i = 0; i < 200 && a.module->pending_call_count() < 20; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(a.module->pending_call_count(), 20u);
  for (auto& c : calls) c.abort();
  for (auto& c : calls) EXPECT_FALSE(c.join());
  EXPECT_EQ(a.module->pending_call_count(), 0u);
}

TEST_F(NodeCoreTest, RelayPathCarriesCallAndResponse) {
  auto& a = add("a");
  add("relay");
  auto& c = add("ccc");
  wire_up({{"a", "relay"}, {"relay", "ccc"}}, {"relay"});
  // a and ccc reach each other only through the relay.
  for (auto [from, to] : {std::pair{"a", "ccc"}, std::pair{"ccc", "a"}}) {
    auto s = snaps_[from];
    s.relay_routes[to] = RelayRoute{{"relay", start_of("relay")}, 1};
    nodes_[from]->set_snapshot(s);
  }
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
  std::vector<std::string> lines;
  std::mutex mu;
  set_core_log_sink([&](LogLevel, std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  auto frame = [&](uint8_t hops) {
    return encode_wire_message_buf(kReq, 1, MsgPackRelay{"a", start_of("a"), "ccc", start_of("ccc"), hops},
                                   {})->to_bytes();
  };
  r.module->dispatch("a", frame(1));   // target not reachable, no budget left
  r.module->dispatch("ddd", frame(3));  // sender is neither the source nor a relay
  r.module->dispatch("a", frame(7));    // invalid budget
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (lines.size() >= 3) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  set_core_log_sink(nullptr);
  std::string all;
  for (auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("no remaining hop budget"), std::string::npos) << all;
  EXPECT_NE(all.find("immediate sender is not a relay"), std::string::npos) << all;
  EXPECT_NE(all.find("invalid remaining_hops"), std::string::npos) << all;
  EXPECT_EQ(net_.sends.load(), 0);
}

TEST_F(NodeCoreTest, ResponseFallsBackToReplyNextHop) {
  auto& a = add("a");
  add("relay");
  auto& c = add("ccc");
  wire_up({{"a", "relay"}, {"relay", "ccc"}, {"a", "ccc"}}, {"relay"});
  install_echo(c);
  // ccc's direct lane back to a breaks: the response goes back through the relay it came from.
  net_.broken.insert({"ccc", "a"});
  auto s = snaps_["ccc"];
  auto out_task = [&]() -> Task<std::expected<void, P2pError>> {
    co_return co_await c.module->send_resp_raw("a", "relay", 42, kResp,
                                               RpcTransportPolicy::ForceTransport,
                                               RpcResponseObserveContext::make({}),
                                               WireMessageBody{Bytes::from_string("r"), {}});
  };
  auto r = run(out_task());
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  // Failed direct send, fallback to the relay, the relay's worker delivers to a.
  for (int i = 0; i < 400 && net_.sends.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(net_.sends.load(), 3);
}

}  // namespace
}  // namespace communication_core::testing
