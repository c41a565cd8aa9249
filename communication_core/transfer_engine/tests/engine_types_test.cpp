// The engine's building blocks: error texts, the lifecycle word and slot transitions, the device-list
// and activation rules, the open-segment cache and the restart back-off.
#include <gtest/gtest.h>

#include "communication_core/transfer_engine/client_params.h"
#include "communication_core/transfer_engine/lifecycle.h"
#include "communication_core/transfer_engine/lifecycle_actor.h"
#include "communication_core/transfer_engine/segment_prepare.h"
#include "varnok_framework/runtime.h"

namespace communication_core::transfer_engine {
namespace {

namespace vf = varnok_framework;
using State = TransferBackendLifecycleState;
using Kind = TransferEngineError::Kind;

TEST(TransferEngineError, DisplayAndDebugFollowTheTemplates) {
  const struct {
    TransferEngineError error;
    std::string display;
  } cases[] = {
      {TransferEngineError::open_peer_segment_failed(std::nullopt, "x"), "Open peer segment failed: peer_node=None, detail=x"},
      {TransferEngineError::open_peer_segment_failed("b", "x"), "Open peer segment failed: peer_node=Some(\"b\"), detail=x"},
      {TransferEngineError{Kind::GetTransferStatusFailed, "b", 9, "d"},
       "Get transfer status failed: peer_node=Some(\"b\"), task_id=9, detail=d"},
      {TransferEngineError{Kind::TransferFailedForBlock, std::nullopt, 4, ""}, "Transfer failed for block: peer_node=None, task_id=4"},
      {TransferEngineError::register_local_segment_failed("r"), "Register local segment failed: detail=r"},
      {TransferEngineError::create_engine_failed("c"), "Create transfer engine failed: detail=c"},
      {TransferEngineError::backend_restarting("r"), "Transfer backend restarting: detail=r"},
      {TransferEngineError::backend_stopped("s"), "Transfer backend stopped: detail=s"},
      {TransferEngineError::backend_fatal("f"), "Transfer backend fatal: detail=f"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(TransferEngineError::submit_transfer_failed("b", "a\"z").debug(),
            "SubmitTransferFailed { peer_node: Some(\"b\"), detail: \"a\\\"z\" }");
  EXPECT_EQ((TransferEngineError{Kind::TransferFailedForBlock, std::nullopt, 4, ""}).debug(),
            "TransferFailedForBlock { peer_node: None, task_id: 4 }");
  EXPECT_TRUE(TransferEngineError::backend_stopped("").requests_restart());
  EXPECT_TRUE(TransferEngineError::backend_fatal("").requests_restart());
  EXPECT_FALSE(TransferEngineError::backend_restarting("").requests_restart());
}

TEST(TransferBackendLifecycle, SnapshotErrorsAndEpochBoundReadGuards) {
  auto rt = vf::Runtime::create({.name = "lifecycle-test", .worker_threads = 1});
  TransferBackendLifecycle lifecycle;
  EXPECT_EQ(lifecycle.snapshot(), (LifecycleSnapshot{0, State::Uninitialized}));
  EXPECT_EQ(TransferBackendLifecycle::snapshot_error(lifecycle.snapshot(), "ctx").display(),
            "Transfer backend stopped: detail=ctx: transfer backend is not started (epoch=0)");
  EXPECT_EQ(TransferBackendLifecycle::snapshot_error({3, State::RestartRequested}, "ctx").display(),
            "Transfer backend restarting: detail=ctx: transfer backend restart has been requested (epoch=3)");
  EXPECT_EQ(TransferBackendLifecycle::snapshot_error({3, State::Stopped}, "ctx").kind, Kind::BackendStopped);

  const struct {
    LifecycleSnapshot word;
    std::optional<Kind> refusal;  // none: the guard is granted for epoch 5
  } cases[] = {
      {{5, State::Restarting}, std::nullopt},
      {{5, State::Ready}, std::nullopt},
      {{5, State::RestartRequested}, std::nullopt},
      {{6, State::Restarting}, Kind::BackendRestarting},
      {{6, State::Ready}, Kind::BackendRestarting},
      {{5, State::Stopped}, Kind::BackendStopped},
      {{5, State::Uninitialized}, Kind::BackendStopped},
  };
  for (const auto& c : cases) {
    lifecycle.publish(c.word);
    auto guard = rt->block_on(lifecycle.read_for_epoch(5, "submit")).value();
    if (c.refusal) {
      ASSERT_FALSE(guard) << c.word.epoch;
      EXPECT_EQ(guard.error().kind, *c.refusal);
      EXPECT_NE(guard.error().detail.find("submit: "), std::string::npos);
    } else {
      EXPECT_TRUE(guard) << guard.error().display();
    }
  }

  lifecycle.publish({5, State::Ready});
  LifecycleSnapshot expected{5, State::Ready};
  EXPECT_TRUE(lifecycle.compare_exchange(expected, {5, State::RestartRequested}));
  expected = {5, State::Ready};
  EXPECT_FALSE(lifecycle.compare_exchange(expected, {5, State::RestartRequested}));
  EXPECT_EQ(expected, (LifecycleSnapshot{5, State::RestartRequested}));
}

TEST(TransferBackendSlot, ConditionalTransitionsHoldOnlyForTheirOwnSession) {
  class Nothing final : public TransferBackendInner {
   public:
    TransferEngineType kind() const override { return TransferEngineType::Xelt; }
    TransferBackendRpcFastPathInner* rpc_fast_path() override { return nullptr; }
    Task<EngineResult<>> publish_local_metadata() override { co_return EngineResult<>{}; }
    Task<EngineResult<>> register_local_segment(LocalSegmentBinding, std::string) override { co_return EngineResult<>{}; }
    Task<EngineResult<>> unregister_local_segment(LocalSegmentBinding) override { co_return EngineResult<>{}; }
    Task<EngineResult<std::int32_t>> open_peer_segment(std::string) override { co_return 0; }
    Task<EngineResult<>> invalidate_cached_peer(std::string) override { co_return EngineResult<>{}; }
    Task<EngineResult<SubmittedTransfer>> submit_transfer(SubmitTransferArgs) override {
      co_return std::unexpected(TransferEngineError::backend_fatal("unused"));
    }
    Task<EngineResult<>> shutdown() override { co_return EngineResult<>{}; }
  };
  const auto backend = std::make_shared<Nothing>();
  for (const auto state : {SlotState::Ready, SlotState::Stopped, SlotState::Uninitialized}) {
    TransferBackendSlot slot{4, nullptr, state};
    auto refused = slot.install_if_restarting(4, backend);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), backend);
    EXPECT_EQ(slot.state, state);
  }
  TransferBackendSlot slot{4, nullptr, SlotState::Restarting};
  EXPECT_EQ(slot.install_if_restarting(5, backend).error(), backend);
  EXPECT_FALSE(slot.reset_to_uninitialized_if_restarting(5));
  EXPECT_TRUE(slot.install_if_restarting(4, backend));
  EXPECT_EQ(slot.state, SlotState::Ready);
  EXPECT_FALSE(slot.reset_to_uninitialized_if_restarting(4));
  EXPECT_EQ(slot.backend, backend);

  TransferBackendLifecycle lifecycle;
  publish_backend_lifecycle(lifecycle, slot);
  EXPECT_EQ(lifecycle.snapshot(), (LifecycleSnapshot{4, State::Ready}));
  slot = TransferBackendSlot{9, nullptr, SlotState::Stopped};
  publish_backend_lifecycle(lifecycle, slot);
  EXPECT_EQ(lifecycle.snapshot(), (LifecycleSnapshot{9, State::Stopped}));
}

TEST(ClientInitParams, DeviceNamesAndActivationRules) {
  EXPECT_EQ(parse_rdma_device_names_csv(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(parse_rdma_device_names_csv("a,,b "), (std::vector<std::string>{"a", "", "b "}));
  EXPECT_EQ(normalize_rdma_device_names_csv({" mlx5_1", "mlx5_0 ", "", "mlx5_1"}),
            (std::vector<std::string>{"mlx5_0", "mlx5_1"}));

  auto port = validate_rdma_control_enabled_devices_or_err({"mlx5_0", " mlx5_1:1 "}, "ctx");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().display(),
            "Create transfer engine failed: detail=ctx: rdma control enabled_devices expects bare device names like "
            "`mlx5_0`, got port-scoped entry `mlx5_1:1`; keep port resolution in runtime probe state instead of "
            "feeding port keys into control-plane authority");

  using Mode = TransferBackendActivationMode;
  const struct {
    Mode mode;
    ProtocolType protocol;
    std::optional<std::string> devices;
    std::optional<BackendActivation> result;  // none: refused
  } cases[] = {
      {Mode::RdmaControl, ProtocolType::Rdma, " mlx5_1,mlx5_0 ,,mlx5_1", BackendActivation{true, "mlx5_0,mlx5_1"}},
      {Mode::RdmaControl, ProtocolType::Tcp, ",  ,", BackendActivation{false, std::nullopt}},
      {Mode::TcpTestBypassRdmaControl, ProtocolType::Tcp, "mlx5_0", BackendActivation{true, std::nullopt}},
      {Mode::TcpTestBypassRdmaControl, ProtocolType::Rdma, std::nullopt, std::nullopt},
      {Mode::TestForceEnableBypassRdmaControl, ProtocolType::Rdma, std::nullopt, std::nullopt},
      {Mode::TestForceEnableBypassRdmaControl, ProtocolType::Rdma, "mlx5_0", BackendActivation{true, "mlx5_0"}},
      {Mode::TestForceEnableBypassRdmaControl, ProtocolType::Tcp, std::nullopt, BackendActivation{true, ""}},
  };
  for (const auto& c : cases) {
    auto params = client_init_params_from({.protocol = c.protocol, .rdma_device_names = c.devices, .activation_mode = c.mode});
    if (!c.result) {
      ASSERT_FALSE(params) << debug_name(c.mode);
      EXPECT_EQ(params.error().kind, Kind::CreateEngineFailed);
      continue;
    }
    ASSERT_TRUE(params) << params.error().display();
    EXPECT_EQ((BackendActivation{params->backend_enabled, params->rdma_device_names}), *c.result) << debug_name(c.mode);
  }
  EXPECT_EQ(resolve_backend_activation(ProtocolType::Rdma, Mode::TcpTestBypassRdmaControl, {}).error().detail,
            "TcpTestBypassRdmaControl requires ProtocolType::Tcp, got Rdma");
  // A port-scoped name is refused whatever the mode.
  auto refused = client_init_params_from({.rdma_device_names = "mlx5_0:1", .activation_mode = Mode::TcpTestBypassRdmaControl});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().detail.find("client transfer engine construct expects bare rdma device names: "),
            std::string::npos);
}

TEST(OpenSegmentManager, StaleOpensAndDepartedMembersAreForgotten) {
  OpenSegmentManager segments;
  auto entry = segments.get_or_insert_entry("p");
  entry->opened = OpenedSegment{1, 5, 2, 7};
  segments.set_ready_version({{"p", 5}, 2});
  EXPECT_EQ(segments.get_ready("p", 5, 2), entry->opened);
  // An open for another run of the peer is stale: gone with its ready version.
  EXPECT_EQ(segments.get_ready("p", 6, 2), std::nullopt);
  EXPECT_EQ(segments.try_get_state("p"), std::nullopt);
  EXPECT_FALSE(segments.is_ready_version({{"p", 5}, 2}));

  segments.get_or_insert_entry("q")->opened = OpenedSegment{2, 1, 1, 3};
  segments.set_degraded("q", true);
  EXPECT_EQ(segments.get_ready("q", 1, 1), std::nullopt);
  segments.on_cluster_event(varnok_davad_contract::MemberLeft{"q"});
  EXPECT_FALSE(segments.is_degraded("q"));
  EXPECT_EQ(segments.try_get_state("q"), std::nullopt);

  // An entry whose open is in progress reads as not opened, without waiting.
  auto busy = segments.get_or_insert_entry("r");
  busy->opened = OpenedSegment{3, 1, 1, 3};
  auto guard = busy->lock->try_write();
  EXPECT_EQ(segments.try_get_state("r"), std::nullopt);
}

TEST(TransferBackendRestartBackoff, DoublesUpToThirtySecondsWithJitter) {
  TransferBackendRestartBackoff backoff;
  const int base_ms[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (const int base : base_ms) {
    const auto sleep = backoff.next_sleep_duration().count();
    EXPECT_GE(sleep, base);
    EXPECT_LE(sleep, base + 500);
  }
}

}  // namespace
}  // namespace communication_core::transfer_engine
