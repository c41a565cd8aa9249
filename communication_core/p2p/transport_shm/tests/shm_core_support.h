// A node core (P2pModule) whose only transport is the shared-memory node: a stand-in membership
// and routing snapshot in which the peer is reachable on lane IntraMachine, the real transport
// handle with its send thread, and an echo handler (request kCoreReq answered by kCoreResp with
// "re:" before the request's bytes).
#pragma once

#include "communication_core/p2p/core/tests/fake_node.h"
#include "communication_core/p2p/transport_control/transport_send_loop.h"
#include "communication_core/p2p/transport_shm/shm_node.h"

#include <thread>

namespace communication_core::p2p::shm::testing {

inline constexpr uint32_t kCoreReq = 3001, kCoreResp = 3002;

struct CoreEndpoint {
  std::shared_ptr<varnok_framework::Runtime> runtime;
  varnok_framework::ShutdownPoller poller;
  std::shared_ptr<communication_core::testing::FakeClusterManager> cm =
      std::make_shared<communication_core::testing::FakeClusterManager>();
  std::shared_ptr<communication_core::testing::FakeView> view;
  std::shared_ptr<P2pModule> module;
  std::shared_ptr<P2pShmNode> node;
  std::shared_ptr<TransportHandle> handle;
  std::thread send_thread;

  static ClusterMember member(const std::string& id, int64_t start, const std::string& root) {
    ClusterMember m;
    m.id = id;
    m.node_start_time = start;
    m.metadata["role"] = "client";
    m.metadata["local_ipc_root"] = root;
    return m;
  }

  CoreEndpoint(const std::string& root, const std::string& self, int64_t self_start,
               const std::string& peer, int64_t peer_start) {
    namespace vf = varnok_framework;
    runtime = vf::Runtime::create({.name = "core-" + self, .worker_threads = 2});
    cm->self = member(self, self_start, root);
    cm->set_members({cm->self, member(peer, peer_start, root)});
    view = std::make_shared<communication_core::testing::FakeView>(cm);
    view->rt = runtime.get();
    module = P2pModule::create({});
    module->attach_view(view);
    node = P2pShmNode::create(ShmNodeArgs{shm_membership_of(cm),
                                          std::make_shared<ModuleInboundSink>(module), "c1",
                                          false, false, runtime, poller});
    auto [tx, rx] = vf::mpsc_bounded<TransportSendLoopMsg>(kTransportSendQueueCapacity);
    std::weak_ptr<P2pShmNode> weak = node;
    handle = std::make_shared<TransportHandle>(node, nullptr, tx, [weak] {
      auto n = weak.lock();
      return n ? n->shutdown_transport() : std::expected<void, P2pError>{};
    });
    if (auto t = spawn_transport_send_thread({std::move(rx), poller, runtime, node, nullptr}))
      send_thread = std::move(*t);

    communication_core::testing::FakeSnapshot snap;
    snap.self = {self, self_start};
    communication_core::testing::FakePeer me;
    me.gen = snap.self;
    snap.peers[self] = me;
    communication_core::testing::FakePeer p;
    p.gen = {peer, peer_start};
    p.intra = true;
    snap.peers[peer] = p;
    auto store = std::make_shared<TierSnapshotStore>(std::make_shared<const TierSnapshot>(snap.build()));
    auto startup = std::make_shared<communication_core::testing::FakeStartup>(store, handle);
    auto started = runtime->block_on(module->init2_for_init_dag(startup));
    if (!started || !*started) throw std::runtime_error("init2_for_init_dag failed");
    module->register_rpc_response_msg_id(kCoreResp);
    module->regist_dispatch_raw(kCoreReq, [](const std::string& from, P2pModule& m,
                                             const MsgPackHeadMeta& head, const Bytes& body,
                                             RpcTransportPolicy policy, InboundLocalObserve obs) {
      varnok_framework::BytesMut reply;
      reply.append(std::string_view("re:"));
      reply.append(body.span());
      (void)varnok_framework::spawn(
          [](std::shared_ptr<P2pModule> m, std::string target, std::string hop, uint64_t task,
             RpcTransportPolicy policy, InboundLocalObserve obs, Bytes reply) -> Task<void> {
            auto ctx = RpcResponseObserveContext::make(obs);
            WireMessageBody body{std::move(reply), {}};
            (void)co_await m->send_resp_raw(target, hop, task, kCoreResp, policy, ctx,
                                            std::move(body));
          }(m.shared_from_this(), head.relay.logical_source_peer_id, from, head.task_id, policy,
            obs, std::move(reply).freeze()));
      return std::expected<void, P2pError>{};
    });
  }

  ~CoreEndpoint() {
    poller.shutdown();
    view->begin_shutdown();
    (void)runtime->block_on(module->shutdown());
    if (send_thread.joinable()) send_thread.join();
    runtime->shutdown();
  }

  std::expected<void, ShmError> start_and_connect(const std::string& peer) {
    auto r = runtime->block_on(node->try_start_listen_loop({}));
    if (!r) return std::unexpected(ShmError::plain(fmt::format("{}", r.error())));
    if (!*r) return std::unexpected(std::move(r->error()));
    (void)runtime->spawn([](std::shared_ptr<P2pShmNode> n, std::string p,
                            varnok_framework::ShutdownPoller poll) -> Task<void> {
      while (poll.is_running() && n->is_started()) {
        NodeIdentifier target{p, {}, 0, 0};
        (void)co_await n->connect_to(std::move(target), std::chrono::seconds(10),
                                     [](const std::string&) {});
        co_await varnok_framework::sleep_for(std::chrono::milliseconds(50));
      }
    }(node, peer, poller));
    return {};
  }

  // One call to `peer`; the response body, or the error's display text.
  std::expected<Bytes, std::string> call(const std::string& peer, Bytes payload,
                                         std::chrono::nanoseconds timeout) {
    auto out = runtime->block_on(module->call_raw_observed(
        peer, kCoreReq, WireMessageBody{std::move(payload), {}}, timeout,
        RpcTransportPolicy::ForceTransport));
    if (!out) return std::unexpected(fmt::format("{}", out.error()));
    if (!*out) return std::unexpected(out->error().display());
    return std::move((*out)->message.body);
  }
};

}  // namespace communication_core::p2p::shm::testing
