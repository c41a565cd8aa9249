// Round trip of an in-process call through two node cores over a zero-cost fake transport: the
// core's own overhead per call (encode, route, pending table, dispatch, response, matching).
#include "communication_core/p2p/core/tests/fake_node.h"

#include <benchmark/benchmark.h>

namespace {

using namespace communication_core;
using namespace communication_core::testing;
namespace vf = varnok_framework;

void BM_CallRoundTrip(benchmark::State& state) {
  auto rt = vf::Runtime::create({.name = "core-bench", .worker_threads = 1});
  FakeNetwork net;
  std::vector<std::unique_ptr<FakeNode>> nodes;
  auto member = [](std::string id) {
    ClusterMember m;
    m.id = std::move(id);
    m.node_start_time = 1;
    return m;
  };
  for (std::string id : {"a", "b"}) {
    auto n = std::make_unique<FakeNode>();
    n->id = id;
    n->cm->self = member(id);
    n->cm->set_members({member("a"), member("b")});
    n->view = std::make_shared<FakeView>(n->cm);
    n->view->rt = rt.get();
    FakeSnapshot s;
    s.self = {id, 1};
    for (std::string peer : {"a", "b"}) {
      FakePeer p;
      p.gen = {peer, 1};
      p.direct = peer != id;
      s.peers[peer] = p;
    }
    n->store = std::make_shared<TierSnapshotStore>(std::make_shared<const TierSnapshot>(s.build()));
    n->startup = std::make_shared<FakeStartup>(n->store, make_fake_transport_handle(net, id));
    n->module = P2pModule::create({});
    n->module->attach_view(n->view);
    net.nodes[id] = n->module;
    (void)rt->spawn(n->module->init2_for_init_dag(n->startup)).join();
    nodes.push_back(std::move(n));
  }
  nodes[0]->module->register_rpc_response_msg_id(11);
  nodes[1]->module->regist_dispatch_raw(
      10, [](const std::string& from, P2pModule& m, const MsgPackHeadMeta& head, const Bytes& body,
             RpcTransportPolicy policy, InboundLocalObserve obs) {
        vf::spawn([](std::shared_ptr<P2pModule> m, std::string target, std::string hop,
                     uint64_t task, RpcTransportPolicy policy, Bytes body) -> Task<void> {
          WireMessageBody resp{std::move(body), {}};
          co_await m->send_resp_raw(target, hop, task, 11, policy,
                                    RpcResponseObserveContext::make({}), std::move(resp));
        }(m.shared_from_this(), head.relay.logical_source_peer_id, from, head.task_id, policy,
               body));
        (void)obs;
        return std::expected<void, P2pError>{};
      });
  auto a = nodes[0]->module;
  const auto payload = Bytes::copy_from(std::string_view("payload-of-64-bytes-------------------------------------------"));
  auto loop = [&](int64_t n) -> Task<int64_t> {
    int64_t ok = 0;
    for (int64_t i = 0; i < n; ++i) {
      WireMessageBody req{payload, {}};
      auto r = co_await a->call_raw_observed("b", 10, std::move(req), std::chrono::seconds(5),
                                             RpcTransportPolicy::ForceTransport);
      ok += r.has_value();
    }
    co_return ok;
  };
  for (auto _ : state) {
    auto ok = rt->spawn(loop(1000)).join();
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  for (auto& n : nodes) n->view->begin_shutdown();
  rt->shutdown();
}
BENCHMARK(BM_CallRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
