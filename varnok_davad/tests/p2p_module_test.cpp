// P2pModule through the library's real C interface records and dispatch, with a fake P2P module
// behind the library's object factory and a minimal framework container holding the module.
#include <gtest/gtest.h>

#include "varnok_davad_closed_sdk/tests/no_cluster_manager.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "varnok_davad/p2p_module.h"
#include "varnok_davad/rpc.h"
#include "varnok_davad_closed_sdk/boundary.h"
#include "varnok_davad_closed_sdk/dispatch.h"
#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"
#include "testing/poll.h"

namespace bridge = varnok_davad_closed_sdk;
namespace consumer = varnok_davad_closed_sdk_consumer;
namespace cr = varnok_davad_contract::closed_runtime;
namespace p2p = varnok_davad::p2p;
using varnok_davad_contract::p2p::P2pError;
using varnok_framework::Bytes;
using varnok_framework::Runtime;
using varnok_framework::Task;
using namespace std::chrono_literals;

using varnok_testing::eventually;

namespace {

using NoCluster = bridge::test_doubles::NoClusterManager;

// The library's P2P module: counts calls by variant, serves a settable snapshot and echoes raw calls.
struct FakeP2p : bridge::CoreP2pModule {
  std::shared_ptr<Runtime> runtime;
  std::mutex mu;
  std::map<std::size_t, int> calls;
  cr::ClosedRuntimeTierSnapshot snapshot;
  bool fail_snapshot = false;
  bool refuse_init2 = false;
  bool refuse_registrations = false;
  bridge::RawResponseRequest last_response;
  Bytes last_raw_body;
  std::chrono::milliseconds raw_delay{0};

  int count(std::size_t index) {
    std::lock_guard lock(mu);
    return calls[index];
  }
  Task<bridge::CallResult<cr::ClosedRuntimeP2pResponse>> call(cr::ClosedRuntimeP2pCall call) override {
    std::unique_lock lock(mu);
    ++calls[call.index()];
    if (std::holds_alternative<cr::p2p_call::GetTierSnapshot>(call)) {
      if (fail_snapshot) co_return std::unexpected(bridge::p2p_error("tier manager gone"));
      co_return cr::p2p_response::TierSnapshotValue{snapshot};
    }
    if (std::holds_alternative<cr::p2p_call::Init2ForInitDag>(call) && refuse_init2) {
      co_return std::unexpected(bridge::p2p_error("init2 refused"));
    }
    if (std::holds_alternative<cr::p2p_call::RegisterUserRpcBytesHandler>(call) && refuse_registrations) {
      co_return std::unexpected(bridge::p2p_error("no user rpc"));
    }
    co_return cr::p2p_response::Unit{};
  }
  std::shared_ptr<Runtime> context_runtime() override { return runtime; }
  Task<std::expected<bridge::RawCallResponse, P2pError>> call_raw_observed(bridge::RawCallRequest req) override {
    if (req.node == "nobody") co_return std::unexpected(P2pError::other("no route"));
    if (raw_delay.count() > 0) co_await varnok_framework::sleep_for(raw_delay);
    bridge::RawCallResponse out;
    out.from_node = req.node;
    out.head.msg_id = req.msg_id + 1;
    out.head.serialize_part_length = static_cast<std::uint32_t>(req.body.serialize_part.size());
    out.body = Bytes::copy_from(req.body.serialize_part.as_string_view());
    out.local_observe.complete_pending_call_ts_us = req.timeout ? req.timeout->count() : -1;
    {
      std::lock_guard lock(mu);
      last_raw_body = out.body;
    }
    co_return out;
  }
  Task<std::expected<void, P2pError>> send_response_raw(bridge::RawResponseRequest req) override {
    std::lock_guard lock(mu);
    last_response = std::move(req);
    co_return std::expected<void, P2pError>{};
  }
  bool same_share_group_as_self(std::string_view) override { return false; }
  Task<std::expected<void, std::string>> shutdown() override { co_return std::expected<void, std::string>{}; }
};

struct FakeFactory : bridge::CoreObjectFactory {
  std::shared_ptr<FakeP2p> p2p = std::make_shared<FakeP2p>();
  std::atomic<int> p2p_constructs{0};
  std::atomic<int> failing_constructs{0};
  Task<bridge::CallResult<std::shared_ptr<bridge::CoreClusterManager>>> construct_cluster_manager(cr::ClusterManagerNewArg) override {
    co_return std::make_shared<NoCluster>();
  }
  Task<bridge::CallResult<std::shared_ptr<bridge::CoreP2pModule>>> construct_p2p_module(
      std::shared_ptr<bridge::CoreClusterManager>, cr::P2pModuleNewArg) override {
    ++p2p_constructs;
    co_await varnok_framework::sleep_for(20ms);  // lets concurrent callers pile up on the lock
    if (failing_constructs.load() > 0) {
      --failing_constructs;
      co_return std::unexpected(bridge::p2p_error("endpoint refused"));
    }
    co_return std::static_pointer_cast<bridge::CoreP2pModule>(p2p);
  }
  Task<bridge::CallResult<std::shared_ptr<bridge::CoreTransferEngine>>> construct_transfer_engine(
      std::shared_ptr<bridge::CoreClusterManager>, std::shared_ptr<bridge::CoreP2pModule>, cr::ClientTransferEngineNewArg) override {
    co_return std::unexpected(bridge::cluster_error("not used"));
  }
};

// The least of a framework container: module slots, the shutdown state and a task list.
class TestFramework final : public p2p::P2pModuleViewTrait {
 public:
  TestFramework(std::shared_ptr<Runtime> runtime, cr::ClosedRuntimeHandle cluster, std::shared_ptr<p2p::P2pModule> module)
      : runtime_(std::move(runtime)), cluster_(cluster), module_(std::move(module)) {}
  std::shared_ptr<p2p::P2pModule> p2p_module() const override { return module_; }
  const varnok_davad::cluster::ClusterManager& cluster_manager() const override { return cluster_; }
  const varnok_framework::ResourceRegistry& resource_registry() const override {
    varnok_framework::panic("resource registry not initialized");
  }
  varnok_framework::ShutdownWaiter register_shutdown_waiter() const override { return poller_.waiter(); }
  varnok_framework::ShutdownPoller register_shutdown_poller() const override { return poller_; }
  void async_panic(std::string) const override {}
  void push_join_handle(std::string, varnok_framework::JoinHandle<void>) const override {}
  std::size_t runtime_num_workers() const override { return runtime_->num_workers(); }
  varnok_framework::JoinHandle<void> spawn_boxed(Task<void> body) const override { return runtime_->spawn(std::move(body)); }
  void stop() const { poller_.shutdown(); }

 private:
  std::shared_ptr<Runtime> runtime_;
  varnok_davad::cluster::ClusterManager cluster_;
  std::shared_ptr<p2p::P2pModule> module_;
  varnok_framework::ShutdownPoller poller_;
};

class P2pModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_->p2p->runtime = lib_rt_;
    bridge::set_core_object_factory(factory_);
    auto guard = rt_->enter();
    ASSERT_TRUE(consumer::ensure_host_callbacks_installed());
    const cr::ClosedRuntimeRequest construct = cr::request::ConstructClusterManager{};
    auto answer = run(consumer::runtime_invoke(construct));
    ASSERT_TRUE(answer.has_value());
    cluster_ = std::get<cr::response::Constructed>(*answer).handle;
    cr::P2pModuleNewArg arg;
    arg.disable_crossowner_ipc = true;
    module_ = p2p::P2pModule::create(arg);
    framework_ = std::make_shared<TestFramework>(rt_, cluster_, module_);
  }
  void TearDown() override {
    framework_->stop();
    bridge::set_core_object_factory(nullptr);
  }
  void attach() { module_->attach_view(p2p::P2pModuleView::create(framework_)); }

  template <class T>
  T run(Task<T> task) {
    auto got = rt_->block_on(varnok_framework::timeout(10s, std::move(task)));
    EXPECT_TRUE(got.has_value() && got->has_value()) << "timed out or failed";
    return std::move(**got);
  }
  // Bounded wait for a condition that a background task brings about.
  std::shared_ptr<Runtime> rt_ = Runtime::create({.name = "p2p-test", .worker_threads = 2});
  std::shared_ptr<Runtime> lib_rt_ = Runtime::create({.name = "p2p-lib", .worker_threads = 2});
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  cr::ClosedRuntimeHandle cluster_;
  std::shared_ptr<p2p::P2pModule> module_;
  std::shared_ptr<TestFramework> framework_;
};

cr::ClosedRuntimeTierPeerView peer_view(std::string id, std::int64_t start, bool intra, bool direct) {
  cr::ClosedRuntimeTierPeerView view;
  view.peer_gen = cr::ClosedRuntimePeerGen{std::move(id), start};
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
  std::lock_guard lock(factory_->p2p->mu);
  const auto& got = factory_->p2p->last_response;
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
  {
    std::lock_guard lock(factory_->p2p->mu);
    factory_->p2p->fail_snapshot = true;
  }
  std::this_thread::sleep_for(500ms);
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
  consumer::UserRpcBytesResult handle(std::string, std::span<const std::byte> payload) override {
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
