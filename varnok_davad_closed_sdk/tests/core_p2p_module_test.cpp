// Two real P2P modules behind the C interface, in one process: two cluster managers on a real
// etcd, two node cores over TCP on the host's own address. A raw call from A reaches the host's
// dispatch slot for B, B answers through SendRespRaw, and A's call returns that answer; every
// handle is dropped at the end with the registry empty and the host handle released once.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/etcd_server.h"
#include "varnok_davad_closed_sdk/closed_sdk.h"
#include "varnok_davad_closed_sdk/core_cluster_manager.h"
#include "varnok_davad_closed_sdk/dispatch.h"
#include "varnok_davad_closed_sdk/registry.h"
#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"
#include "testing/poll.h"

namespace cr = varnok_davad_contract::closed_runtime;
namespace cmc = cr::cluster_manager_call;
namespace pc = cr::p2p_call;
namespace pr = cr::p2p_response;
using namespace varnok_davad_closed_sdk;
using namespace std::chrono_literals;
using varnok_davad_closed_sdk_consumer::runtime_invoke;

using varnok_testing::eventually;

namespace {

constexpr std::uint32_t kPingMsgId = 3301;
constexpr std::uint32_t kPongMsgId = 3302;
constexpr std::uint64_t kDispatchHandle = 11;

// What the fake host's dispatch slot saw of one message.
struct Dispatched {
  std::string reply_next_hop;
  std::string logical_source;
  std::uint32_t msg_id = 0;
  std::uint64_t task_id = 0;
  std::uint64_t handle = 0;
  std::string body;
};

struct FakeHost {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Dispatched> dispatched;
  std::map<std::uint64_t, int> released;  // host handle -> releases

  int releases(std::uint64_t handle) {
    std::lock_guard lock(mu);
    auto it = released.find(handle);
    return it == released.end() ? 0 : it->second;
  }

  std::optional<Dispatched> wait_dispatched() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return dispatched.has_value(); });
    return dispatched;
  }
};
FakeHost g_host;

std::string text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

int32_t host_dispatch(uint64_t handle, const HostDispatchRequest* r, size_t, void* context,
                      RuntimeCompletionFn completion) {
  {
    std::lock_guard lock(g_host.mu);
    g_host.dispatched = Dispatched{text(r->reply_next_hop_ptr, r->reply_next_hop_len),
                                   text(r->logical_source_peer_id_ptr, r->logical_source_peer_id_len),
                                   r->msg_id,
                                   r->task_id,
                                   handle,
                                   text(r->full_body_ptr, r->full_body_len)};
  }
  g_host.cv.notify_all();
  completion(context, {0, nullptr, 0, 0});
  return 0;
}
int32_t host_sync(uint64_t, const HostUserRpcRequest*, VarnokDavadClosedUserRpcCompletionResult*) { return -1; }
int32_t host_async(uint64_t, const HostUserRpcRequest*, void*, UserRpcCompletionFn) { return -1; }
int32_t host_bytes(uint64_t, const uint8_t*, size_t, void*, RuntimeCompletionFn) { return -1; }
int32_t host_retain(HostBodyOwner*) { return 0; }
void host_release(HostBodyOwner*) {}
void host_release_bytes(OwnedBytes) {}
void host_release_callback(uint64_t handle) {
  std::lock_guard lock(g_host.mu);
  ++g_host.released[handle];
}

void install_host_table() {
  static const bool installed = [] {
    return varnok_davad_closed_install_host_callbacks_v1({8, host_sync, host_async, host_bytes, host_dispatch,
                                                          host_retain, host_release, host_release_bytes,
                                                          host_release_callback}) == 0;
  }();
  ASSERT_TRUE(installed);
}

// One completion of a raw export: its status and payload.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int32_t status = -100;
  std::vector<uint8_t> payload;

  static void fn(void* user, RuntimeCompletionResult r) {
    auto* self = static_cast<Completion*>(user);
    {
      std::lock_guard lock(self->mu);
      self->status = r.status;
      if (r.ptr != nullptr) self->payload.assign(r.ptr, r.ptr + r.len);
      self->done = true;
    }
    varnok_davad_closed_runtime_release_owned_bytes({r.ptr, r.len, r.cap});
    self->cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return done; });
  }
};

cr::ByteList bytes(std::string_view s) { return cr::ByteList(s.begin(), s.end()); }

class CoreP2pModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { set_core_object_factory(std::make_shared<CoreMembershipObjectFactory>()); }
  void TearDown() override { set_core_object_factory(nullptr); }

  using Outcome = std::expected<cr::ClosedRuntimeResponse, varnok_davad_closed_sdk_consumer::ClosedSdkConsumerError>;
  Outcome invoke(cr::ClosedRuntimeRequest request) { return runtime_->block_on(runtime_invoke(request)).value(); }

  cr::ClosedRuntimeHandle constructed(Outcome out) {
    EXPECT_TRUE(out) << (out ? "" : out.error().display());
    return out ? std::get<cr::response::Constructed>(*out).handle : cr::ClosedRuntimeHandle{};
  }
  // A joined cluster manager and a P2P module built over it, not yet started.
  std::pair<cr::ClosedRuntimeHandle, cr::ClosedRuntimeHandle> node(const std::string& cluster, const std::string& id) {
    cr::ClusterManagerNewArg arg;
    arg.etcd_endpoints = {varnok_testing::shared_etcd().endpoint()};
    arg.cluster_name = cluster;
    arg.member_id = id;
    arg.metadata["role"] = "master";
    const auto cm = constructed(invoke(cr::request::ConstructClusterManager{std::move(arg)}));
    auto joined = invoke(cr::request::ClusterManager{cm, cmc::Init2ForInitDag{}});
    EXPECT_TRUE(joined) << (joined ? "" : joined.error().display());
    const auto p2p = constructed(invoke(cr::request::ConstructP2pModule{cm, cr::P2pModuleNewArg{}}));
    EXPECT_EQ(p2p.kind, cr::ClosedRuntimeHandleKind::P2pModule);
    return {cm, p2p};
  }
  Outcome p2p(cr::ClosedRuntimeHandle module, cr::ClosedRuntimeP2pCall call) {
    return invoke(cr::request::P2p{module, std::move(call)});
  }
  cr::ClosedRuntimeP2pResponse p2p_ok(cr::ClosedRuntimeHandle module, cr::ClosedRuntimeP2pCall call) {
    auto out = p2p(module, std::move(call));
    EXPECT_TRUE(out) << (out ? "" : out.error().display());
    return out ? std::get<cr::response::P2p>(*out).response : cr::ClosedRuntimeP2pResponse{};
  }
  std::string p2p_error_text(cr::ClosedRuntimeHandle module, cr::ClosedRuntimeP2pCall call) {
    auto out = p2p(module, std::move(call));
    return out ? std::string("<no error>") : out.error().display();
  }
  void drop(cr::ClosedRuntimeHandle h) {
    auto out = invoke(cr::request::Drop{h});
    ASSERT_TRUE(out) << out.error().display();
  }

  std::shared_ptr<varnok_framework::Runtime> runtime_ =
      varnok_framework::Runtime::create({.name = "p2p-factory-test", .worker_threads = 2});
};

TEST_F(CoreP2pModuleTest, RawCallReachesHostDispatchAndItsResponseComesBack) {
  install_host_table();
  const auto [cm_a, a] = node("p2p-factory-raw", "node-a");
  const auto [cm_b, b] = node("p2p-factory-raw", "node-b");

  // Before its start a module answers with an error instead of failing the process.
  EXPECT_NE(p2p_error_text(a, pc::CheckPeerReachable{"node-b"}).find("Init2ForInitDag"), std::string::npos);

  EXPECT_TRUE(std::holds_alternative<pr::Unit>(p2p_ok(a, pc::Init2ForInitDag{})));
  EXPECT_TRUE(std::holds_alternative<pr::Unit>(p2p_ok(b, pc::Init2ForInitDag{})));
  EXPECT_NE(p2p_error_text(a, pc::Init2ForInitDag{}).find("already ran"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<pr::Unit>(p2p_ok(a, pc::Init3ForInitDag{})));

  // B's dispatch for the ping goes to the host; the first registration is replaced and released.
  EXPECT_TRUE(std::holds_alternative<pr::Unit>(p2p_ok(b, pc::RegistDispatchRaw{kPingMsgId, 99})));
  EXPECT_TRUE(std::holds_alternative<pr::Unit>(p2p_ok(b, pc::RegistDispatchRaw{kPingMsgId, kDispatchHandle})));
  EXPECT_TRUE(std::holds_alternative<pr::Unit>(p2p_ok(a, pc::RegisterRpcResponseMsgId{kPongMsgId})));
  EXPECT_EQ(g_host.releases(99), 1);
  // User-RPC handlers: a replaced one is released, the last one goes with its module.
  EXPECT_TRUE(std::holds_alternative<pr::Unit>(p2p_ok(b, pc::RegisterUserRpcBytesHandler{"echo", 21, false})));
  EXPECT_TRUE(std::holds_alternative<pr::Unit>(p2p_ok(b, pc::RegisterUserRpcBytesHandler{"echo", 22, true})));
  EXPECT_EQ(g_host.releases(21), 1);
  EXPECT_EQ(g_host.releases(22), 0);

  // A learns of B through its membership watch, then its tier manager connects to it.
  EXPECT_TRUE(eventually([&] { return std::get<pr::BoolValue>(p2p_ok(a, pc::VerifyPeerId{"node-b"})).value; }));
  EXPECT_TRUE(eventually([&] {
    return std::get<pr::TransferLinkP2pStateValue>(p2p_ok(a, pc::PeekP2pLinkState{"node-b"})).value ==
           cr::TransferLinkP2pState::Direct;
  }));
  EXPECT_FALSE(std::get<pr::BoolValue>(p2p_ok(a, pc::VerifyPeerId{"nobody"})).value);
  EXPECT_TRUE(std::holds_alternative<pr::Unit>(p2p_ok(a, pc::CheckPeerReachable{"node-a"})));
  EXPECT_NE(p2p_error_text(a, pc::CheckPeerReachable{"nobody"}).find("P2p { detail: \"Node not found: nobody\" }"),
            std::string::npos);
  EXPECT_TRUE(std::holds_alternative<pr::Unit>(p2p_ok(a, pc::CheckPeerReachable{"node-b"})));
  const auto snapshot = std::get<pr::TierSnapshotValue>(p2p_ok(a, pc::GetTierSnapshot{})).value;
  EXPECT_EQ(snapshot.self_peer_gen.peer_id, "node-a");
  ASSERT_TRUE(snapshot.peers.contains("node-b"));
  EXPECT_TRUE(snapshot.peers.at("node-b").direct_conn_ready);

  // The host's transfer events reach A's tier manager: B's fast path ready at B's published
  // backend epoch, then the backend lost (which clears every peer's readiness).
  const auto peer_b = [&] {
    return std::get<pr::TierSnapshotValue>(p2p_ok(a, pc::GetTierSnapshot{})).value.peers.at("node-b");
  };
  ASSERT_TRUE(snapshot.peers.at("node-b").peer_gen);
  const std::int64_t b_start = snapshot.peers.at("node-b").peer_gen->node_start_time;
  ASSERT_TRUE(invoke(cr::request::ClusterManager{cm_b, cmc::SetSelfTransferBackendEpoch{7}}));
  ASSERT_TRUE(eventually([&] { return peer_b().transfer_backend_epoch == 7u; }));
  EXPECT_TRUE(std::holds_alternative<pr::Unit>(p2p_ok(a, pc::EmitTierEventPlain{})));
  EXPECT_TRUE(std::holds_alternative<pr::Unit>(
      p2p_ok(a, pc::EmitTierEventForPeerGen{{"node-b", b_start}, 7})));
  EXPECT_TRUE(eventually([&] { return peer_b().transfer_rpc_ready_backend_epoch == 7u; }));
  EXPECT_TRUE(std::holds_alternative<pr::Unit>(p2p_ok(a, pc::EmitTierEventForPeer{"backend gone"})));
  EXPECT_TRUE(eventually([&] { return !peer_b().transfer_rpc_ready_backend_epoch; }));
  // Same-host link notices for a peer that is not a member change nothing and still answer Unit.
  EXPECT_TRUE(std::holds_alternative<pr::Unit>(p2p_ok(a, pc::NotifyPeerConnectedIncomingIce{"nobody"})));
  EXPECT_TRUE(std::holds_alternative<pr::Unit>(p2p_ok(a, pc::NotifyPeerDisconnectedIce{"nobody"})));

  auto call = std::async(std::launch::async, [&, a = a] {
    return p2p(a, pc::CallRawObserved{"node-b", kPingMsgId, {bytes("ping"), {}}, 15000,
                                      cr::RpcTransportPolicy::ForceTransport});
  });
  const auto seen = g_host.wait_dispatched();
  if (!seen && call.wait_for(0s) == std::future_status::ready) {
    auto failed = call.get();
    FAIL() << "the call ended without reaching the host: " << (failed ? "answered" : failed.error().display());
  }
  ASSERT_TRUE(seen) << "the ping never reached the host's dispatch slot";
  EXPECT_EQ(seen->handle, kDispatchHandle);
  EXPECT_EQ(seen->msg_id, kPingMsgId);
  EXPECT_EQ(seen->logical_source, "node-a");
  EXPECT_EQ(seen->body, "ping");

  EXPECT_TRUE(std::holds_alternative<pr::Unit>(
      p2p_ok(b, pc::SendRespRaw{seen->logical_source, seen->reply_next_hop, seen->task_id, kPongMsgId,
                                {bytes("pong"), {}}, cr::RpcTransportPolicy::ForceTransport, {}})));
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  auto answered = call.get();
  ASSERT_TRUE(answered) << answered.error().display();
  const auto& out = std::get<pr::CallRawObservedValue>(std::get<cr::response::P2p>(*answered).response).value;
  EXPECT_EQ(out.message.from_node, "node-b");
  EXPECT_EQ(out.message.head.msg_id, kPongMsgId);
  EXPECT_EQ(out.message.body, bytes("pong"));
  EXPECT_EQ(std::get<pr::TransferLinkP2pStateValue>(p2p_ok(a, pc::PeekP2pLinkState{"node-b"})).value,
            cr::TransferLinkP2pState::Direct);

  // The same exchange through the two raw exports, with bodies the host lends.
  {
    std::lock_guard lock(g_host.mu);
    g_host.dispatched.reset();
  }
  static const std::string kNodeB = "node-b";
  static const std::string kPing2 = "ping-raw";
  static const std::string kPong2 = "pong-raw";
  auto lent = [](const std::string& body) {
    return HostWireBodyView{reinterpret_cast<HostBodyOwner*>(&g_host), reinterpret_cast<const uint8_t*>(body.data()),
                            body.size(), nullptr, 0, nullptr, 0};
  };
  const P2pCallRawObservedRequest raw_call{1,      a.raw, reinterpret_cast<const uint8_t*>(kNodeB.data()),
                                           kNodeB.size(), kPingMsgId, 15000, 1, 1, lent(kPing2)};
  Completion called;
  ASSERT_EQ(varnok_davad_closed_p2p_call_raw_observed_async(&raw_call, sizeof raw_call, &called, &Completion::fn), 0);
  const auto seen2 = g_host.wait_dispatched();
  ASSERT_TRUE(seen2) << "the raw call never reached the host's dispatch slot";
  EXPECT_EQ(seen2->body, kPing2);
  const P2pSendResponseRawRequest raw_resp{1,
                                           b.raw,
                                           reinterpret_cast<const uint8_t*>(seen2->logical_source.data()),
                                           seen2->logical_source.size(),
                                           reinterpret_cast<const uint8_t*>(seen2->reply_next_hop.data()),
                                           seen2->reply_next_hop.size(),
                                           seen2->task_id,
                                           kPongMsgId,
                                           1,
                                           {},
                                           lent(kPong2)};
  Completion responded;
  ASSERT_EQ(varnok_davad_closed_p2p_send_response_raw_async(&raw_resp, sizeof raw_resp, &responded, &Completion::fn), 0);
  ASSERT_TRUE(responded.wait());
  EXPECT_EQ(responded.status, 0);
  ASSERT_TRUE(called.wait());
  ASSERT_EQ(called.status, 0);
  ASSERT_EQ(called.payload.size(), sizeof(CallRawObservedOutputView));
  CallRawObservedOutputView view;
  std::memcpy(&view, called.payload.data(), sizeof view);
  EXPECT_EQ(text(view.from_node_ptr, view.from_node_len), "node-b");
  EXPECT_EQ(view.msg_id, kPongMsgId);
  EXPECT_EQ(text(view.full_body_ptr, view.full_body_len), kPong2);
  EXPECT_EQ(varnok_davad_closed_call_raw_observed_output_owner_release(view.owner_handle), 0);

  // The cluster manager outlives its module: dropping it first is refused.
  EXPECT_FALSE(invoke(cr::request::Drop{cm_b}));
  EXPECT_EQ(g_host.releases(kDispatchHandle), 0);
  drop(b);
  EXPECT_EQ(g_host.releases(kDispatchHandle), 1);
  EXPECT_EQ(g_host.releases(22), 1);
  drop(a);
  drop(cm_a);
  drop(cm_b);
  EXPECT_TRUE(RuntimeHandleRegistry::global().live_handles().empty());
}

}  // namespace
