// The lifecycle actor through the engine, over a fake backend and a fake cluster manager: start,
// failed start, disabled backend, restart with back-off, stop, and what it reports on the way
// (engine state, failure count, the metadata epoch, the warm-up controller's tier events).
#include <gtest/gtest.h>

#include "communication_core/transfer_engine/control_handle.h"
#include "communication_core/transfer_engine/tests/engine_fakes.h"

namespace communication_core::transfer_engine::testing {
namespace {

using State = TransferBackendLifecycleState;
using EngineState = MemberRdmaTransferEngineState;
using Kind = TransferEngineError::Kind;
using varnok_testing::eventually;

bool has_report(const FakeCluster& cluster, FakeCluster::Report report) {
  const auto reports = cluster.reports();
  return std::find(reports.begin(), reports.end(), report) != reports.end();
}

TEST_F(EngineTest, InitStartsTheBackendInTheBackgroundAndPublishesItsEpoch) {
  make(rdma_engine_args());
  ASSERT_TRUE(init());
  EXPECT_TRUE(host->attached);
  EXPECT_EQ(host->rpc_registrations.load(), 1);
  const auto names = host->spawned_names();
  for (const auto* name : {"transfer_engine_cluster_listener", "transfer_engine_lifecycle_actor",
                           "transfer_engine_initial_backend_start"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  ASSERT_TRUE(word_becomes({1, State::Ready}));
  EXPECT_TRUE(tier_event_seen([](const TierEvent& e) { return std::holds_alternative<tier_event::TransferBackendReady>(e); }));
  EXPECT_EQ(cluster().reports(), (std::vector<FakeCluster::Report>{{0, EngineState::Starting}, {0, EngineState::Running}}));
  EXPECT_EQ(cluster().metadata_epoch(), 1u);
  EXPECT_TRUE(run(engine->ensure_started_if_needed()));  // already ready
  EXPECT_EQ(factory->builds(), 1);
  // A second start step is refused.
  EXPECT_EQ(init().error().detail, "ClientTransferEngine lifecycle actor attached twice");
}

TEST_F(EngineTest, FailedInitialStartRollsBackAndTheNextStartIsANewSession) {
  make(rdma_engine_args(/*rpc_fast_path=*/false));
  ASSERT_TRUE(init());
  EXPECT_EQ(word(), (LifecycleSnapshot{0, State::Uninitialized}));  // no background start
  factory->fail_next(1, TransferEngineError::create_engine_failed("no device"));
  auto failed = run(engine->ensure_started_if_needed());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Create transfer engine failed: detail=no device");
  EXPECT_EQ(word(), (LifecycleSnapshot{1, State::Uninitialized}));
  EXPECT_EQ(cluster().reports().back(), (FakeCluster::Report{1, EngineState::Stopped}));
  EXPECT_EQ(cluster().metadata_epoch(), std::nullopt);

  EXPECT_TRUE(run(engine->ensure_started_if_needed()));
  EXPECT_EQ(word(), (LifecycleSnapshot{2, State::Ready}));
  EXPECT_EQ(cluster().reports().back(), (FakeCluster::Report{0, EngineState::Running}));
  EXPECT_EQ(cluster().metadata_epoch(), 2u);
}

TEST_F(EngineTest, DisabledBackendIsReportedAndTheSlotIsLeftAlone) {
  auto args = rdma_engine_args(false);
  args.activation_mode = TransferBackendActivationMode::RdmaControl;
  args.rdma_device_names.reset();
  make(std::move(args));
  ASSERT_TRUE(init());
  auto refused = run(engine->ensure_started_if_needed());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Transfer backend stopped: detail=transfer backend disabled by local rdma control");
  EXPECT_EQ(word(), (LifecycleSnapshot{0, State::Uninitialized}));
  EXPECT_EQ(cluster().reports(), (std::vector<FakeCluster::Report>{{0, EngineState::Disabled}}));
  EXPECT_EQ(factory->builds(), 0);
}

TEST_F(EngineTest, ReconcileRestartsOncePerEpochWithANewBackend) {
  make(rdma_engine_args(false));
  ASSERT_TRUE(init());
  ASSERT_TRUE(run(engine->ensure_started_if_needed()));
  auto actor = engine->lifecycle_actor_handle().value();
  cluster().confirm_accessible_ip(false);  // holds the restart's build
  actor.request_reconcile("first");
  actor.request_reconcile("second");  // RestartRequested or Restarting already: skipped
  ASSERT_TRUE(word_becomes({2, State::Restarting}));
  actor.request_reconcile("third");
  cluster().confirm_accessible_ip(true);
  ASSERT_TRUE(word_becomes({2, State::Ready}));
  EXPECT_EQ(factory->builds(), 2);
  EXPECT_EQ(script->shutdowns.load(), 1);  // the old backend
  EXPECT_TRUE(has_report(cluster(), {0, EngineState::Restarting}));
  EXPECT_EQ(cluster().reports().back(), (FakeCluster::Report{0, EngineState::Running}));
  EXPECT_EQ(cluster().metadata_epoch(), 2u);
}

TEST_F(EngineTest, FailingRestartBacksOffAnswersDuringTheSleepAndStopsOnShutdown) {
  make(rdma_engine_args(false));
  ASSERT_TRUE(init());
  ASSERT_TRUE(run(engine->ensure_started_if_needed()));
  factory->fail_next(10, TransferEngineError::create_engine_failed("device gone"));
  engine->lifecycle_actor_handle()->request_reconcile("device check");
  ASSERT_TRUE(eventually([&] { return has_report(cluster(), {1, EngineState::Restarting}); }));
  EXPECT_EQ(word(), (LifecycleSnapshot{2, State::Restarting}));
  // The actor sleeps in its back-off and keeps answering.
  auto busy = run(engine->ensure_started_if_needed());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "Transfer backend restarting: detail=transfer backend restart is already in progress");

  run(engine->close());
  EXPECT_EQ(word(), (LifecycleSnapshot{3, State::Stopped}));
  EXPECT_EQ(cluster().reports().back().second, EngineState::Stopped);
  EXPECT_EQ(cluster().metadata_epoch(), std::nullopt);
  // Stopped is final: the handle's channel is closed and reconciles are skipped.
  auto gone = run(engine->lifecycle_actor_handle()->ensure_started_if_needed());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(),
            "Create transfer engine failed: detail=transfer lifecycle actor ensure_started_if_needed send failed: "
            "channel closed");
  engine->lifecycle_actor_handle()->request_reconcile("late");
  EXPECT_EQ(word(), (LifecycleSnapshot{3, State::Stopped}));
}

TEST_F(EngineTest, AP2pEngineIsReadyWithoutABackend) {
  make({.kind = TransferEngineType::P2p, .activation_mode = TransferBackendActivationMode::TcpTestBypassRdmaControl});
  ASSERT_TRUE(init());
  ASSERT_TRUE(run(engine->ensure_started_if_needed()));
  EXPECT_EQ(word(), (LifecycleSnapshot{1, State::Ready}));
  EXPECT_EQ(factory->builds(), 0);
  EXPECT_EQ(cluster().reports().back(), (FakeCluster::Report{0, EngineState::Stopped}));
  EXPECT_EQ(cluster().metadata_epoch(), std::nullopt);
  EXPECT_TRUE(tier_event_seen([](const TierEvent& e) { return lost_with(e, "transfer backend has no rpc fast path"); }));
}

TEST_F(EngineTest, ABuildWaitingForItsAddressEndsWhenTheEngineCloses) {
  cluster().confirm_accessible_ip(false);
  make(rdma_engine_args());
  ASSERT_TRUE(init());
  ASSERT_TRUE(word_becomes({1, State::Restarting}));
  // The segment's unregistering, which an owner's shutdown runs before the close, is not held
  // behind that build.
  const std::vector<std::uint8_t> memory(4096);
  auto unregistered = rt->block_on(varnok_framework::timeout(
      std::chrono::seconds(30), engine->unregister_local_segment_raw(
                                       {std::nullopt, reinterpret_cast<std::uint64_t>(memory.data()), memory.size()})));
  ASSERT_TRUE(unregistered && *unregistered) << "the unregistering waited for the build";
  EXPECT_TRUE(**unregistered) << (**unregistered).error().display();
  run(engine->close());
  EXPECT_EQ(word().state, State::Stopped);
  EXPECT_EQ(factory->builds(), 0);
}

TEST_F(EngineTest, WarmupMarksDesiredPeersReadyAndTheFastPathUsesThem) {
  make(rdma_engine_args());
  ASSERT_TRUE(init());
  ASSERT_TRUE(word_becomes({1, State::Ready}));
  auto control = engine->control_handle();
  ASSERT_TRUE(control);
  const TransferPeerVersion b{{"b", 5}, 3};
  run(control->sync_desired_peers({DesiredTransferPeer{b.peer_gen, 3, true, false}}));
  EXPECT_TRUE(tier_event_seen([&](const TierEvent& e) {
    const auto* ready = std::get_if<tier_event::TransferRpcPeerReady>(&e);
    return ready != nullptr && ready->peer == b.peer_gen && ready->backend_epoch == 3;
  }));
  auto& fast_path = *engine->rpc_fast_path();
  EXPECT_EQ(fast_path.ready_version("b"), b);
  EXPECT_TRUE(run(fast_path.send_wire_direct({"b", 5}, 3, Bytes::copy_from("m"))).value());
  EXPECT_FALSE(run(fast_path.send_wire_direct({"b", 5}, 4, Bytes::copy_from("m"))).value());  // another epoch
  script->send_accepted = false;
  EXPECT_FALSE(run(fast_path.send_wire_direct({"b", 5}, 3, Bytes::copy_from("m"))).value());
  EXPECT_EQ(fast_path.ready_version("b"), std::nullopt);  // forgotten after the refused send

  // The runtime configuration switches the fast path off through the warm-up controller.
  auto config = run(engine->runtime_config());
  config.rpc_fast_path_enabled = false;
  run(engine->update_runtime_config(config));
  EXPECT_TRUE(tier_event_seen(
      [](const TierEvent& e) { return lost_with(e, "transfer rpc fast path disabled by runtime config"); }));
  EXPECT_FALSE(fast_path.enabled_flag()->load());
  EXPECT_EQ(word(), (LifecycleSnapshot{1, State::Ready}));  // nothing to restart
  // An empty desired list stops every warm-up.
  run(control->sync_desired_peers({}));
  EXPECT_EQ(script->ensures.load(), 1);
}

TEST_F(EngineTest, RdmaDeviceUpdatesChangeTheParametersAndRestartOnlyOnAChange) {
  auto args = rdma_engine_args(false);
  args.activation_mode = TransferBackendActivationMode::RdmaControl;
  make(std::move(args));
  ASSERT_TRUE(init());
  ASSERT_TRUE(run(engine->ensure_started_if_needed()));
  auto control = engine->control_handle();
  EXPECT_TRUE(control->backend_activation_requires_rdma_devices());
  EXPECT_TRUE(run(control->apply_enabled_rdma_devices({"mlx5_0"})));  // unchanged
  EXPECT_EQ(word(), (LifecycleSnapshot{1, State::Ready}));
  auto port = run(control->apply_enabled_rdma_devices({"mlx5_0:1"}));
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().kind, Kind::CreateEngineFailed);
  // No device left: the backend is disabled at the next reconcile.
  EXPECT_TRUE(run(control->apply_enabled_rdma_devices({})));
  ASSERT_TRUE(word_becomes({2, State::Uninitialized}));
  EXPECT_EQ(cluster().reports().back(), (FakeCluster::Report{0, EngineState::Disabled}));
  EXPECT_FALSE(run(engine->desired_client_params()).backend_enabled);
}

}  // namespace
}  // namespace communication_core::transfer_engine::testing
