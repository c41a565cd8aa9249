// ClientTransferEngineCore over the library's real C interface records, dispatch and host bridge,
// with a recording transfer engine behind the library's factory and a fake transfer adapter whose
// leases count themselves: one creation under racing callers, the configuration push, segments,
// close, and a transfer's lease released on success, failure, a wrong answer and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "testing/poll.h"
#include "varnok_davad/tests/fake_library.h"
#include "varnok_davad/transfer_engine.h"
#include "varnok_davad_closed_sdk_consumer/host_callbacks.h"
#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"

namespace consumer = varnok_davad_closed_sdk_consumer;
namespace te = varnok_davad::transfer_engine;
namespace te_error = varnok_davad_contract::transfer_engine::surface::transfer_engine_error;
namespace cr = varnok_davad_testing::cr;
namespace tec = cr::transfer_engine_call;
using varnok_davad_testing::bridge::transfer_engine_error;
using varnok_framework::Runtime;
using varnok_framework::Task;
using namespace std::chrono_literals;
using varnok_testing::eventually;

namespace {

struct AdapterState {
  bool supports = true;
  bool refuse_guards = false;
  std::optional<std::string> refuse_handles;
  te::ClosedRuntimeHandles handles;
  std::atomic<int> live_leases{0};
  std::atomic<int> registrations{0};
};

struct LeaseToken {
  explicit LeaseToken(AdapterState* s) : state(s) { ++state->live_leases; }
  ~LeaseToken() { --state->live_leases; }
  AdapterState* state;
};

struct TestLease {
  std::shared_ptr<LeaseToken> token;
};

// The KV client's transfer adapter as the facade sees it.
struct TestRuntime {
  using Lease = TestLease;
  std::shared_ptr<AdapterState> state;

  bool supports_local_segment_transfer() { return state->supports; }
  void register_p2p_transfer_rpc() { ++state->registrations; }
  Task<std::expected<Lease, std::string>> ensure_local_segment_guard(std::uint64_t addr, std::optional<Lease>) {
    if (state->refuse_guards) co_return std::unexpected(fmt::format("{:#x} is not in a mapped segment", addr));
    co_return TestLease{std::make_shared<LeaseToken>(state.get())};
  }
  Task<std::expected<void, std::string>> p2p_read_to_local(std::string, std::uint64_t, std::uint64_t, std::uint64_t,
                                                           Lease) {
    co_return std::expected<void, std::string>{};
  }
  Task<std::expected<void, std::string>> p2p_write_from_local(std::string, std::uint64_t, std::uint64_t, std::uint64_t,
                                                              std::span<const std::byte>, Lease) {
    co_return std::expected<void, std::string>{};
  }
  Task<std::expected<te::ClosedRuntimeHandles, std::string>> closed_sdk_runtime_handles() const {
    if (state->refuse_handles) co_return std::unexpected(*state->refuse_handles);
    co_return state->handles;
  }
};
static_assert(te::ClientTransferEngineRuntime<TestRuntime>);

cr::ClientTransferEngineNewArg new_arg() {
  cr::ClientTransferEngineNewArg arg;
  arg.metadata_uri = "127.0.0.1:2379";
  arg.instance_name = "owner-1";
  arg.transfer_engine = cr::TransferEngineType::P2p;
  arg.enable_transfer_rpc_fast_path = true;
  arg.engine_number = 12345;
  arg.protocol_type = cr::ProtocolType::Rdma;
  arg.rdma_device_names = "mlx5_0,mlx5_1";
  return arg;
}

std::string text_of(const te::TransferEngineError& e) { return e.display(); }

class TransferEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    varnok_davad_testing::bridge::set_core_object_factory(factory_);
    auto guard = rt_->enter();
    ASSERT_TRUE(consumer::ensure_host_callbacks_installed());
    const cr::ClosedRuntimeRequest cm = cr::request::ConstructClusterManager{};
    const auto cluster = std::get<cr::response::Constructed>(run(consumer::runtime_invoke(cm)).value()).handle;
    const cr::ClosedRuntimeRequest p2p = cr::request::ConstructP2pModule{cluster, {}};
    const auto module = std::get<cr::response::Constructed>(run(consumer::runtime_invoke(p2p)).value()).handle;
    state_->handles = {cluster, module};
  }
  void TearDown() override { varnok_davad_testing::bridge::set_core_object_factory(nullptr); }

  template <class T>
  T run(Task<T> task) {
    auto got = rt_->block_on(varnok_framework::timeout(10s, std::move(task)));
    if (!got.has_value() || !got->has_value()) throw std::runtime_error("timed out or failed");
    return std::move(**got);
  }
  void run(Task<void> task) {
    if (!rt_->block_on(varnok_framework::timeout(10s, std::move(task))).value()) throw std::runtime_error("timed out");
  }
  TestRuntime runtime() const { return TestRuntime{state_}; }
  varnok_davad_testing::FakeTransferEngine& engine() { return *factory_->engine; }
  te::TransferEngineResult<cr::TransferBreakdown> transfer(te::ClientTransferEngineCore& core,
                                                           std::optional<std::string> peer = "peer-b") {
    return run(core.transfer_data_no_copy(runtime(), std::move(peer), 0x1000, 0x2000, 64, false, false));
  }

  std::shared_ptr<Runtime> rt_ = Runtime::create({.name = "te-test", .worker_threads = 2});
  std::shared_ptr<varnok_davad_testing::FakeFactory> factory_ =
      std::make_shared<varnok_davad_testing::FakeFactory>();
  std::shared_ptr<AdapterState> state_ = std::make_shared<AdapterState>();
};

}  // namespace

TEST_F(TransferEngineTest, RacingFirstCallersCreateOneEngineAndPushItsConfigurationOnce) {
  te::ClientTransferEngineCore core(new_arg());
  EXPECT_FALSE(core.closed_runtime_handle());
  auto race = [](te::ClientTransferEngineCore& core, TestRuntime rt) -> Task<std::vector<cr::ClosedRuntimeHandle>> {
    std::vector<varnok_framework::JoinHandle<te::TransferEngineResult<cr::ClosedRuntimeHandle>>> callers;
    for (int i = 0; i < 4; ++i) callers.push_back(varnok_framework::spawn(core.ensure_closed_runtime_handle(rt)));
    std::vector<cr::ClosedRuntimeHandle> handles;
    for (auto& caller : callers) {
      auto joined = co_await caller.async_join();
      handles.push_back(joined.value().value());
    }
    co_return handles;
  };
  const auto handles = run(race(core, runtime()));
  for (const auto& h : handles) EXPECT_EQ(h, handles.front());
  EXPECT_EQ(handles.front().kind, cr::ClosedRuntimeHandleKind::ClientTransferEngineCore);
  EXPECT_EQ(core.closed_runtime_handle(), handles.front());
  EXPECT_EQ(factory_->engine_constructs, 1);
  const auto pushes = engine().calls_of<tec::UpdateRuntimeConfig>();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes.front().config, te::runtime_config_of(new_arg()));
  EXPECT_EQ(pushes.front().config.rdma_device_names, "mlx5_0,mlx5_1");
}

TEST_F(TransferEngineTest, FailedCreationIsTriedAgainAndAFailedPushIsReportedOnce) {
  {
    te::ClientTransferEngineCore core(new_arg());
    state_->refuse_handles = "P2pModule is not attached";
    auto no_modules = run(core.ensure_closed_runtime_handle(runtime()));
    ASSERT_FALSE(no_modules);
    EXPECT_EQ(no_modules.error(), (te::TransferEngineError{te_error::CreateEngineFailed{"P2pModule is not attached"}}));
    state_->refuse_handles.reset();

    factory_->failing_engine_constructs = 1;
    auto refused = run(core.ensure_closed_runtime_handle(runtime()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(text_of(refused.error()),
              "CreateEngineFailed { detail: \"closed sdk transfer-engine call failed: closed SDK runtime call failed: "
              "TransferEngine { detail: \\\"engine refused\\\" }\" }");
    EXPECT_FALSE(core.closed_runtime_handle());
    EXPECT_TRUE(run(core.ensure_closed_runtime_handle(runtime())));
    EXPECT_EQ(factory_->engine_constructs, 2);  // the refusal, then the retry
  }
  te::ClientTransferEngineCore core(new_arg());
  engine().fail_update = transfer_engine_error("config refused");
  auto pushed = run(core.ensure_closed_runtime_handle(runtime()));
  ASSERT_FALSE(pushed);
  ASSERT_TRUE(core.closed_runtime_handle());
  EXPECT_EQ(run(core.ensure_closed_runtime_handle(runtime())), core.closed_runtime_handle().value());
  EXPECT_EQ(engine().calls_of<tec::UpdateRuntimeConfig>().size(), 2u);  // one per created engine
}

TEST_F(TransferEngineTest, InitRegistersTheHostHandlerAndSegmentsReachTheEngine) {
  te::ClientTransferEngineCore fresh(new_arg());
  EXPECT_TRUE(run(fresh.unregister_local_segment({cr::local_memory_kind::Host{}, 0x1000, 4096})));
  run(fresh.close());
  EXPECT_EQ(factory_->engine_constructs, 0);  // neither created an engine

  te::ClientTransferEngineCore core(new_arg());
  state_->supports = false;
  ASSERT_TRUE(run(core.init2_for_init_dag(runtime())));
  const auto inits = engine().calls_of<tec::Init2ForInitDag>();
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_NE(inits.front().open_runtime_callback, 0u);
  EXPECT_FALSE(inits.front().supports_local_segment_transfer);

  ASSERT_TRUE(run(core.register_local_memory(runtime(), 0x10000, 1 << 20)));
  ASSERT_TRUE(run(core.unregister_local_segment({cr::local_memory_kind::Host{}, 0x10000, 1 << 20})));
  const auto registered = engine().calls_of<tec::RegisterLocalSegment>();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered.front(), (tec::RegisterLocalSegment{0x10000, 1 << 20, cr::local_memory_kind::Host{}}));
  EXPECT_EQ(engine().calls_of<tec::UnregisterLocalSegment>().size(), 1u);

  run(core.close());
  EXPECT_EQ(engine().closes, 1);
  EXPECT_EQ(state_.use_count(), 1);  // the library gave the host handler back
  run(core.close());  // the library no longer knows the engine: swallowed
  EXPECT_EQ(engine().closes, 1);
}

TEST_F(TransferEngineTest, FailedStartGivesTheHostHandlerBack) {
  te::ClientTransferEngineCore core(new_arg());
  engine().fail_init = transfer_engine_error("attach refused");
  auto started = run(core.init2_for_init_dag(runtime()));
  ASSERT_FALSE(started);
  EXPECT_NE(text_of(started.error()).find("attach refused"), std::string::npos);
  EXPECT_EQ(state_.use_count(), 1);  // the handler and its runtime copy are gone
}

TEST_F(TransferEngineTest, ATransfersLeaseIsReleasedOnEveryExit) {
  te::ClientTransferEngineCore core(new_arg());
  ASSERT_TRUE(run(core.init2_for_init_dag(runtime())));

  // Success: the engine gives the lease back when its transfer is over.
  auto done = transfer(core);
  ASSERT_TRUE(done) << text_of(done.error());
  EXPECT_TRUE(done->remote_transfer);
  EXPECT_EQ(state_->live_leases, 0);
  auto sent = engine().calls_of<tec::TransferData>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front().lease_handle, 1u);
  EXPECT_EQ(sent.front().peer, "peer-b");
  EXPECT_FALSE(sent.front().peer_src_or_target);  // a write: the local source is leased

  struct Case {
    std::string name;
    std::function<void(varnok_davad_testing::FakeTransferEngine&)> arrange;
    std::string text;
  };
  const Case failures[] = {
      {"library error", [](auto& e) { e.fail_transfer = transfer_engine_error("peer segment gone"); },
       "peer segment gone"},
      {"wrong answer", [](auto& e) { e.transfer_answer = cr::transfer_engine_response::Unit{}; },
       "closed SDK runtime returned an unexpected response: Unit"},
  };
  for (const auto& c : failures) {
    {
      std::lock_guard lock(engine().mu);
      engine().give_lease_back = false;  // a failed transfer leaves the lease to the facade
      engine().fail_transfer.reset();
      engine().transfer_answer.reset();
    }
    c.arrange(engine());
    auto failed = transfer(core);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_NE(text_of(failed.error()).find(c.text), std::string::npos) << text_of(failed.error());
    EXPECT_EQ(state_->live_leases, 0) << c.name;
  }
  // A transfer that requires the direct fast path learns that it is not ready.
  engine().fail_transfer = transfer_engine_error("Submit transfer failed: varnok_direct_fast_path_not_ready");
  auto not_ready = run(core.transfer_data_no_copy(runtime(), std::string("peer-b"), 0x1000, 0x2000, 64, false, true));
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error(), te::TransferEngineError{te_error::RequiredDirectFastPathNotReady{}});
  EXPECT_EQ(state_->live_leases, 0);
  {
    std::lock_guard lock(engine().mu);
    engine().give_lease_back = true;
    engine().fail_transfer.reset();
    engine().transfer_answer.reset();
    engine().transfer_delay = 300ms;
  }
  // Abandoned while the engine works: the lease stays until the engine is done with the memory.
  const auto before = engine().calls_of<tec::TransferData>().size();
  auto abandoned = rt_->spawn(core.transfer_data_no_copy(runtime(), std::string("peer-b"), 0x1000, 0x2000, 64, true, false));
  ASSERT_TRUE(eventually([&] { return engine().calls_of<tec::TransferData>().size() > before; }));
  abandoned.abort();
  auto outcome = rt_->block_on(abandoned.async_join());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(!*outcome && outcome->error().is_cancelled());
  EXPECT_EQ(state_->live_leases, 1);
  EXPECT_TRUE(eventually([&] { return state_->live_leases == 0; }));
}

TEST_F(TransferEngineTest, TransfersWithoutALeaseOrWithoutAGuard) {
  te::ClientTransferEngineCore core(new_arg());
  ASSERT_TRUE(run(core.init2_for_init_dag(runtime())));

  // A node that lends no local memory transfers without a lease, also locally.
  state_->supports = false;
  ASSERT_TRUE(transfer(core, std::nullopt));
  const auto sent = engine().calls_of<tec::TransferData>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent.front().lease_handle);
  EXPECT_FALSE(sent.front().peer);

  // A transfer that needs a guard and cannot get one fails before reaching the engine.
  state_->supports = true;
  state_->refuse_guards = true;
  auto refused = transfer(core);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()),
            "SubmitTransferFailed { peer_node: \"peer-b\", detail: \"no local segment guard for 0x1000: 0x1000 is not "
            "in a mapped segment\" }");
  EXPECT_EQ(engine().calls_of<tec::TransferData>().size(), 1u);
}

TEST_F(TransferEngineTest, ACreationFailureDuringATransferLeavesNoLease) {
  te::ClientTransferEngineCore core(new_arg());
  factory_->failing_engine_constructs = 1;
  auto failed = transfer(core);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<te_error::CreateEngineFailed>(failed.error().value));
  EXPECT_EQ(state_->live_leases, 0);
}

TEST(TransferEngineErrors, ConsumerErrorsMapByKind) {
  using E = consumer::ClosedSdkConsumerError;
  EXPECT_EQ(te::transfer_engine_closed_sdk_error(E{E::RequiredDirectFastPathNotReady{}}),
            te::TransferEngineError{te_error::RequiredDirectFastPathNotReady{}});
  EXPECT_EQ(te::transfer_engine_closed_sdk_error(E{E::CompletionChannelDropped{}}),
            (te::TransferEngineError{te_error::CreateEngineFailed{
                "closed sdk transfer-engine call failed: closed SDK runtime completion channel dropped"}}));
}

TEST(TransferEngineSurface, ProtocolTextsAndConfiguration) {
  EXPECT_EQ(te::protocol_type_text(cr::ProtocolType::Tcp), "tcp");
  EXPECT_EQ(te::protocol_type_text(cr::ProtocolType::Rdma), "rdma");
  EXPECT_EQ(te::protocol_type_from_text("rdma"), cr::ProtocolType::Rdma);
  for (const auto* bad : {"Tcp", "RDMA", " tcp", ""}) EXPECT_FALSE(te::protocol_type_from_text(bad)) << bad;
  const auto config = te::runtime_config_of(new_arg());
  EXPECT_EQ(config, (cr::ClientTransferEngineRuntimeConfig{cr::TransferEngineType::P2p, true, cr::ProtocolType::Rdma,
                                                           "mlx5_0,mlx5_1"}));
}
