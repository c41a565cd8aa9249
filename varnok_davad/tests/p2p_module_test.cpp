// P2pModule through the library's real C interface records and dispatch, with a fake P2P module
// behind the library's object factory and a minimal framework container holding the module.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "varnok_davad/p2p_module.h"
#include "varnok_davad/rpc.h"
#include "varnok_davad/tests/fake_library.h"
#include "testing/poll.h"

namespace consumer = varnok_davad_closed_sdk_consumer;
namespace cr = varnok_davad_contract::closed_runtime;
namespace p2p = varnok_davad::p2p;
using varnok_davad_contract::p2p::P2pError;
using varnok_framework::Bytes;
using varnok_framework::Task;
using namespace std::chrono_literals;

using varnok_testing::eventually;

namespace {

class P2pModuleTest : public varnok_davad_testing::FakeLibraryTest<> {
 protected:
  P2pModuleTest() { factory_->construct_delay = 20ms; }  // lets concurrent callers pile up on the lock
};

cr::ClosedRuntimeTierPeerView peer_view(std::string id, std::int64_t start, bool intra, bool direct) {
  cr::ClosedRuntimeTierPeerView view;
  view.peer_gen = varnok_davad_contract::p2p::surface::PeerGen{std::move(id), start};
  view.intra_conn_ready = intra;
  view.direct_conn_ready = direct;
  return view;
}

std::string text_of(const P2pError& e) { return fmt::format("{}", e); }

}  // namespace

TEST_F(P2pModuleTest, EndpointIsBuiltOnceOnFirstNeedAndFailuresAreNotRemembered) {
  EXPECT_EQ(module_->tier_snapshot()->disable_crossowner_ipc, true);
  EXPECT_TRUE(module_->tier_snapshot()->peers.empty());
  auto before = run(module_->ensure_closed_runtime_handle());
  ASSERT_FALSE(before);
  EXPECT_EQ(text_of(before.error()), "Other error: P2pModule closed-sdk handle requested before attach_view");
  EXPECT_EQ(factory_->p2p_constructs, 0);

  attach();
  factory_->failing_constructs = 1;
  auto failed = run(module_->ensure_closed_runtime_handle());
  ASSERT_FALSE(failed);
  EXPECT_EQ(text_of(failed.error()), "Send failed: closed SDK P2P runtime call failed: endpoint refused");
  EXPECT_FALSE(module_->closed_runtime_handle());

  // Two first callers together: one construction, one handle.
  auto both = [](std::shared_ptr<p2p::P2pModule> m) -> Task<std::pair<cr::ClosedRuntimeHandle, cr::ClosedRuntimeHandle>> {
    auto a = varnok_framework::spawn(m->ensure_closed_runtime_handle());
    auto b = varnok_framework::spawn(m->ensure_closed_runtime_handle());
    auto ra = co_await a.async_join();
    auto rb = co_await b.async_join();
    co_return std::pair{ra.value().value(), rb.value().value()};
  };
  auto [a, b] = run(both(module_));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.kind, cr::ClosedRuntimeHandleKind::P2pModule);
  EXPECT_EQ(factory_->p2p_constructs, 2);
  EXPECT_EQ(module_->closed_runtime_handle(), a);
  EXPECT_THROW(attach(), varnok_framework::Panic);
}

TEST_F(P2pModuleTest, ConsumerErrorsMapToPeerErrors) {
  using E = consumer::ClosedSdkConsumerError;
  struct Case {
    E error;
    std::string text;
  };
  const Case cases[] = {
      {E{E::RuntimeCallFailed{cr::error::P2p{"peer gone"}}}, "Send failed: closed SDK P2P runtime call failed: peer gone"},
      {E{E::CompletionChannelDropped{}}, "Other error: closed sdk p2p call failed: closed SDK runtime completion channel dropped"},
      {E{E::SubmitFailed{-1}}, "Other error: closed sdk p2p call failed: closed SDK runtime call submission failed: status=-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(p2p::p2p_closed_sdk_error(c.error)), c.text);
  const auto other = p2p::p2p_closed_sdk_error(E{E::RuntimeCallFailed{cr::error::Internal{"x"}}});
  EXPECT_TRUE(std::holds_alternative<P2pError::Other>(other.value));
}

TEST_F(P2pModuleTest, RawCallAndResponseCrossTheInterface) {
  attach();
  varnok_davad_contract::p2p::wire::WireMessageBody body{Bytes::copy_from("ping"), {}};
  auto out = run(module_->call_raw_observed("peer-1", 40, std::move(body), 1999us, cr::RpcTransportPolicy::ForceTransport));
  ASSERT_TRUE(out) << text_of(out.error());
  EXPECT_EQ(out->from_node, "peer-1");
  EXPECT_EQ(out->head.msg_id, 41u);
  EXPECT_EQ(out->body.as_string_view(), "ping");
  EXPECT_EQ(out->local_observe.complete_pending_call_ts_us, 1);  // 1.999 ms submits 1

  auto refused = run(module_->call_raw_observed("nobody", 40, {Bytes::copy_from("x"), {}}, std::nullopt,
                                                cr::RpcTransportPolicy::AllowTransferRpcFastPath));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<P2pError::SendFailed>(refused.error().value)) << text_of(refused.error());

  const p2p::rpc::Responser responder("caller", "relay", module_->module_view(), 77, {1, 0, 3, 4});
  const Bytes reply = Bytes::copy_from("pong");
  auto sent = run(responder.send_resp_raw({reply, {}}, 41));
  ASSERT_TRUE(sent) << text_of(sent.error());
  const auto sent_responses = factory_->p2p->sent_responses();
  ASSERT_EQ(sent_responses.size(), 1u);
  const auto& got = sent_responses.back();
  EXPECT_EQ(got.logical_target, "caller");
  EXPECT_EQ(got.task_id, 77u);
  EXPECT_EQ(got.msg_id, 41u);
  EXPECT_EQ(got.body.serialize_part.as_string_view(), "pong");
  EXPECT_EQ(got.request_observe[0], 1);
  EXPECT_EQ(got.request_observe[8], 4);  // the library widens to its nine-stamp form
}

TEST_F(P2pModuleTest, AbandonedRawCallGivesTheLateResponseBack) {
  attach();
  ASSERT_TRUE(run(module_->ensure_closed_runtime_handle()));
  factory_->p2p->raw_delay = 200ms;
  auto abandoned = rt_->block_on(varnok_framework::timeout(
      20ms, module_->call_raw_observed("peer-1", 40, {Bytes::copy_from("late"), {}}, std::nullopt,
                                       cr::RpcTransportPolicy::AllowTransferRpcFastPath)));
  ASSERT_TRUE(abandoned.has_value());
  EXPECT_FALSE(abandoned->has_value());
  // Once the late completion arrives, only the fake still holds the response body.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(factory_->p2p->mu);
    return !factory_->p2p->last_raw_body.empty() && factory_->p2p->last_raw_body.use_count() == 1;
  }));
}

TEST_F(P2pModuleTest, ResponseIdsReachTheLibraryOnce) {
  constexpr std::size_t kRegister = 16;
  attach();
  {
    auto guard = rt_->enter();
    module_->register_rpc_response_msg_id(901);
    module_->register_rpc_response_msg_id(901);
  }
  EXPECT_TRUE(eventually([&] { return module_->is_rpc_response_msg_id_registered_runtime(901); }));
  EXPECT_EQ(factory_->p2p->count(kRegister), 1);
  EXPECT_TRUE(run(module_->ensure_rpc_response_msg_id_registered_runtime(901)));
  EXPECT_EQ(factory_->p2p->count(kRegister), 1);
  EXPECT_TRUE(run(module_->ensure_rpc_response_msg_id_registered_runtime(903)));
  EXPECT_TRUE(module_->is_rpc_response_msg_id_registered_runtime(903));
  EXPECT_EQ(factory_->p2p->count(kRegister), 2);
}

TEST_F(P2pModuleTest, SnapshotCacheFollowsPeersAndSurvivesFailedPolls) {
  attach();
  cr::ClosedRuntimeTierSnapshot snap;
  snap.self_peer_gen = {"self", 1};
  snap.peers["a"] = peer_view("a", 5, false, true);
  snap.peers["b"] = peer_view("b", 7, false, false);
  snap.relay_caps_by_hop[{"a", 5}] = cr::ClosedRuntimeRelayCapsSnapshot{1, {}, {{"b", 7}}};
  {
    std::lock_guard lock(factory_->p2p->mu);
    factory_->p2p->snapshot = snap;
  }
  ASSERT_TRUE(run(module_->init2_for_init_dag()));
  EXPECT_EQ(module_->peek_p2p_link_state("a"), cr::TransferLinkP2pState::Direct);
  EXPECT_EQ(module_->peek_p2p_link_state("b"), cr::TransferLinkP2pState::Relay);
  EXPECT_EQ(module_->peek_p2p_link_state("c"), cr::TransferLinkP2pState::Unknown);

  // Failing polls keep the last snapshot; the poller carries on and picks up the peer that joins.
  constexpr std::size_t kGetTierSnapshot = 4;
  {
    std::lock_guard lock(factory_->p2p->mu);
    factory_->p2p->fail_snapshot = true;
  }
  // A poll starts only after the previous one was handled: two more mean one failed poll is done.
  const int polls = factory_->p2p->count(kGetTierSnapshot);
  EXPECT_TRUE(eventually([&] { return factory_->p2p->count(kGetTierSnapshot) >= polls + 2; }));
  EXPECT_EQ(module_->peek_p2p_link_state("a"), cr::TransferLinkP2pState::Direct);
  {
    std::lock_guard lock(factory_->p2p->mu);
    factory_->p2p->fail_snapshot = false;
    factory_->p2p->snapshot.peers["c"] = peer_view("c", 9, true, false);
    factory_->p2p->snapshot.peers.erase("a");  // a died
  }
  EXPECT_TRUE(eventually([&] { return module_->peek_p2p_link_state("c") == cr::TransferLinkP2pState::Direct; }));
  EXPECT_EQ(module_->peek_p2p_link_state("a"), cr::TransferLinkP2pState::Unknown);

  ASSERT_TRUE(run(module_->init3_for_init_dag()));
  EXPECT_EQ(factory_->p2p->count(0), 1);
  EXPECT_EQ(factory_->p2p->count(1), 1);
  framework_->stop();
  ASSERT_TRUE(run(module_->shutdown()));
}

TEST_F(P2pModuleTest, Init2RefusedLeavesTheCacheAndStartsNoPoller) {
  attach();
  factory_->p2p->refuse_init2 = true;
  EXPECT_FALSE(run(module_->init2_for_init_dag()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(factory_->p2p->count(4), 0);
  EXPECT_TRUE(module_->tier_snapshot()->peers.empty());
}

TEST_F(P2pModuleTest, ShutdownDropsOnlyAnEndpointItBuilt) {
  EXPECT_TRUE(run(module_->shutdown()));
  attach();
  const auto handle = run(module_->ensure_closed_runtime_handle()).value();
  ASSERT_TRUE(run(module_->shutdown()));
  // The library no longer knows the endpoint: a second drop is an error, mapped.
  auto again = run(module_->shutdown());
  ASSERT_FALSE(again);
  EXPECT_TRUE(text_of(again.error()).starts_with("Other error: closed sdk p2p call failed: ")) << text_of(again.error());
  (void)handle;
}

namespace {
struct EchoHandler : consumer::UserRpcBytesHandler {
  consumer::UserRpcBytesResult handle(std::string_view, std::span<const std::byte> payload) override {
    return consumer::UserRpcBytesOutput{Bytes::copy_from(payload), {}};
  }
};
}  // namespace

TEST_F(P2pModuleTest, UserRpcRegistrationReportsItsOutcome) {
  attach();
  auto handler = std::make_shared<EchoHandler>();
  EXPECT_TRUE(run(module_->register_user_rpc_bytes_handler("/echo", handler)));
  EXPECT_EQ(factory_->p2p->count(14), 1);

  factory_->p2p->refuse_registrations = true;
  auto refused = std::make_shared<EchoHandler>();
  auto result = run(p2p::rpc::register_user_rpc_bytes_handler(*module_, "/refused", refused));
  ASSERT_FALSE(result);
  EXPECT_EQ(text_of(result.error()), "Send failed: closed SDK P2P runtime call failed: no user rpc");
  EXPECT_EQ(refused.use_count(), 1);  // the entry was released
}

TEST(DurationConversion, SaturatesInsteadOfOverflowing) {
  using p2p::rpc::duration_to_i64_us;
  using p2p::rpc::duration_to_u64_ms;
  EXPECT_EQ(duration_to_i64_us(1s + 999ns), 1'000'000);
  EXPECT_EQ(duration_to_i64_us(1500ns), 1);
  EXPECT_EQ(duration_to_i64_us(std::chrono::microseconds(INT64_MAX - 1)), INT64_MAX - 1);
  EXPECT_EQ(duration_to_i64_us(std::chrono::seconds(9'223'372'036'855)), INT64_MAX);
  EXPECT_EQ(duration_to_i64_us(std::chrono::seconds(INT64_MAX)), INT64_MAX);
  EXPECT_EQ(duration_to_u64_ms(400us), 0u);
  EXPECT_EQ(duration_to_u64_ms(std::chrono::seconds(INT64_MAX)), UINT64_MAX);
}
