// Data transfer and the local segment through the engine: the local copy inside the registered
// segment, the host's peer RPC fallback of a P2P engine, the fast path through a fake backend once
// the peer's segment is open, and segment registration with and without a backend.
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "communication_core/transfer_engine/control_handle.h"
#include "communication_core/transfer_engine/tests/engine_fakes.h"

namespace communication_core::transfer_engine::testing {
namespace {

using State = TransferBackendLifecycleState;
using Kind = TransferEngineError::Kind;
using varnok_testing::eventually;

std::uint64_t addr_of(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

class TransferTest : public EngineTest {
 protected:
  EngineResult<TransferBreakdown> transfer(TransferDataRequest request) {
    return run(engine->transfer_data(host, nullptr, std::move(request)));
  }
  LocalSegmentBinding segment() const { return {std::nullopt, addr_of(memory.data()), memory.size()}; }

  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(4096);
};

TEST_F(TransferTest, LocalCopyStaysInsideTheRegisteredSegment) {
  make(p2p_engine_args());
  ASSERT_TRUE(init());
  const std::uint64_t base = addr_of(memory.data());
  // Without a registered segment nothing is copied.
  auto unregistered = transfer({.src_addr = base, .target_addr = base + 64, .len = 8});
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().detail, "local copy needs a registered local segment");

  ASSERT_TRUE(run(engine->register_local_segment_raw(host, segment())));
  EXPECT_EQ(cluster().published_ready(), (std::vector<std::uint64_t>{0}));
  std::iota(memory.begin(), memory.begin() + 32, std::uint8_t{1});
  auto copied = transfer({.src_addr = base, .target_addr = base + 1000, .len = 32});
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(std::memcmp(memory.data(), memory.data() + 1000, 32), 0);
  EXPECT_EQ(*copied, TransferBreakdown{});
  EXPECT_TRUE(transfer({.src_addr = base, .target_addr = base, .len = 32})->local_noop);
  EXPECT_FALSE(transfer({.src_addr = base, .target_addr = base + 8, .len = 0})->local_noop);

  // Either side running past the segment's end is refused whole.
  const struct {
    std::uint64_t src, target, len;
  } outside[] = {{base + 4090, base, 8}, {base, base + 4090, 8}, {base, ~std::uint64_t{0} - 2, 8}, {base - 1, base, 1}};
  for (const auto& c : outside) {
    auto refused = transfer({.src_addr = c.src, .target_addr = c.target, .len = c.len});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().detail.find("local copy range outside the registered local segment"), std::string::npos);
  }
  ASSERT_TRUE(run(engine->unregister_local_segment_raw(segment())));
  EXPECT_FALSE(transfer({.src_addr = base, .target_addr = base + 64, .len = 8}));
}

TEST_F(TransferTest, PeerTransfersOfAP2pEngineGoThroughTheHostFallback) {
  make(p2p_engine_args());
  ASSERT_TRUE(init());
  auto wrote = transfer({.peer = "b", .src_addr = 0x10, .target_addr = 0x20, .len = 5});
  ASSERT_TRUE(wrote) << wrote.error().display();
  EXPECT_EQ(*wrote, (TransferBreakdown{.remote_transfer = true}));
  ASSERT_TRUE(transfer({.peer = "b", .peer_src_or_target = true, .src_addr = 0x30, .target_addr = 0x40, .len = 6}));
  EXPECT_EQ(host->fallback_calls(), (std::vector<std::string>{"write b 0x10->0x20 5", "read b 0x30->0x40 6"}));
  // The P2P-mode link is reported once.
  EXPECT_EQ(cluster().links(), (std::vector<std::tuple<std::string, std::string, std::uint8_t>>{{"self", "b", 4}}));

  auto direct = transfer({.peer = "b", .src_addr = 0x10, .target_addr = 0x20, .len = 5, .require_fast_path = true});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().display(),
            "Submit transfer failed: peer_node=Some(\"b\"), detail=varnok_direct_fast_path_not_ready: peer=b direct RDMA "
            "transfer is not ready; P2P fallback is disabled");
  host->fallback_error = "peer down";
  auto failed = transfer({.peer = "b", .src_addr = 0x10, .target_addr = 0x20, .len = 5});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Submit transfer failed: peer_node=Some(\"b\"), detail=peer down");
  EXPECT_EQ(host->fallback_calls().size(), 3u);

  run(engine->close());
  auto closed = transfer({.peer = "b", .src_addr = 0x10, .target_addr = 0x20, .len = 5});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().detail, "ClientTransferEngine is shutting down; rejecting transfer");
}

TEST_F(TransferTest, FastPathRunsOnceThePeerSegmentIsOpenAndFallsBackOnItsErrors) {
  make(rdma_engine_args());
  ASSERT_TRUE(init());
  ASSERT_TRUE(word_becomes({1, State::Ready}));
  // The peer is not in the membership cache yet: the fallback reports the backend's kind.
  ASSERT_TRUE(transfer({.peer = "b", .src_addr = 1, .target_addr = 2, .len = 3}));
  EXPECT_EQ(script->submits.load(), 0);

  cluster().add_peer("b", 5, 3);
  run(engine->control_handle()->sync_desired_peers({DesiredTransferPeer{{"b", 5}, 3, false, true}}));
  ASSERT_TRUE(eventually([&] { return script->opens.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return transfer({.peer = "b", .src_addr = 1, .target_addr = 2, .len = 3})->used_fast_path; }));
  EXPECT_EQ(script->submits.load(), 1);

  {
    std::lock_guard lock(script->mu);
    script->transfer_outcomes.push_back({PollOutcome::Kind::Completed, ""});
    script->transfer_outcomes.push_back({PollOutcome::Kind::Failed, "remote key expired"});
  }
  auto fast = transfer({.peer = "b", .peer_src_or_target = true, .src_addr = 1, .target_addr = 2, .len = 3});
  ASSERT_TRUE(fast);
  EXPECT_TRUE(fast->used_fast_path);
  EXPECT_EQ(fast->poll_iters, 3u);
  // A failed attempt forgets the open segment and falls back; preparation opens it again.
  auto fell_back = transfer({.peer = "b", .src_addr = 1, .target_addr = 2, .len = 3});
  ASSERT_TRUE(fell_back);
  EXPECT_FALSE(fell_back->used_fast_path);
  EXPECT_EQ(script->invalidations.load(), 1);
  EXPECT_TRUE(eventually([&] { return script->opens.load() == 2; }));
  // Xelt links: 7 after a fallback, 3 after a fast transfer; each change reported once.
  const std::vector<std::tuple<std::string, std::string, std::uint8_t>> links{
      {"self", "b", 7}, {"self", "b", 3}, {"self", "b", 7}};
  EXPECT_EQ(cluster().links(), links);

  // A fatal outcome restarts the backend; the transfer itself falls back.
  ASSERT_TRUE(eventually([&] { return transfer({.peer = "b", .src_addr = 1, .target_addr = 2, .len = 3})->used_fast_path; }));
  {
    std::lock_guard lock(script->mu);
    script->transfer_outcomes.push_back({PollOutcome::Kind::Fatal, "queue pair broken"});
  }
  ASSERT_TRUE(transfer({.peer = "b", .src_addr = 1, .target_addr = 2, .len = 3}));
  EXPECT_TRUE(word_becomes({2, State::Ready}));
  EXPECT_EQ(factory->builds(), 2);
}

TEST_F(TransferTest, RegisteringTheSegmentWithABackendPublishesAndReregistersOnRestart) {
  make(rdma_engine_args(false));
  ASSERT_TRUE(init());
  ASSERT_TRUE(run(engine->ensure_started_if_needed()));
  ASSERT_TRUE(run(engine->register_local_segment_raw(host, segment())));
  const std::string registered = fmt::format("register {:#x} self", addr_of(memory.data()));
  EXPECT_EQ(script->registrations, std::vector<std::string>{registered});
  EXPECT_EQ(cluster().published_ready(), (std::vector<std::uint64_t>{1}));

  // A stopped backend fails the registration, which asks for a restart; the new backend gets the
  // segment from its build and publishes readiness for its own epoch.
  script->wait_visible_error = TransferEngineError::backend_stopped("inbox gone");
  auto failed = run(engine->register_local_segment_raw(host, segment()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::BackendStopped);
  ASSERT_TRUE(word_becomes({2, State::Ready}));
  EXPECT_EQ(script->registrations, (std::vector<std::string>{registered, registered, registered}));
  EXPECT_EQ(cluster().published_ready(), (std::vector<std::uint64_t>{1, 2}));

  ASSERT_TRUE(run(engine->unregister_local_segment_raw(segment())));
  EXPECT_EQ(script->registrations.back(), fmt::format("unregister {:#x}", addr_of(memory.data())));
}

TEST_F(TransferTest, StartCallsBeforeInitAndARefusedAttach) {
  make(p2p_engine_args());
  auto early = run(engine->ensure_started_if_needed());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().display(), "Transfer backend stopped: detail=transfer lifecycle actor is not started");
  EXPECT_EQ(engine->missing_controller(), "transfer lifecycle actor is not started");
  EXPECT_EQ(engine->control_handle(), nullptr);

  // Before the start step a configuration change is only stored.
  run(engine->update_runtime_config({TransferEngineType::Xelt, true, ProtocolType::Rdma, "mlx5_0"}));
  EXPECT_EQ(run(engine->runtime_config()),
            (TransferEngineRuntimeConfig{TransferEngineType::Xelt, true, ProtocolType::Rdma, "mlx5_0"}));
  EXPECT_TRUE(engine->rpc_fast_path()->enabled_flag()->load());

  host->attach_error = "Other error: tier manager gone";
  auto refused = init();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Create transfer engine failed: detail=Other error: tier manager gone");
  EXPECT_EQ(engine->missing_controller(), std::nullopt);  // the cells and tasks stay
}

}  // namespace
}  // namespace communication_core::transfer_engine::testing
