// In-process stand-ins for the transfer engine's surroundings: a cluster manager that records what
// the engine reports, a host runtime whose peer RPC fallback records its calls, a backend (and its
// factory) whose outcomes a test scripts, and the fixture that runs an engine over them.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "communication_core/transfer_engine/engine_core.h"
#include "testing/poll.h"

namespace communication_core::transfer_engine::testing {

namespace vf = varnok_framework;

class FakeCluster final : public TransferEngineCluster {
 public:
  FakeCluster();

  ClusterMember get_self_info() const override;
  std::optional<ClusterMember> get_member_info_cached(const std::string& id) const override;
  vf::BroadcastReceiver<ClusterEvent> listen() override { return events_.subscribe(); }
  std::string member_ext_prefix() const override { return "/varnok_davad_member_ext/test/members"; }
  Task<std::expected<std::string, std::string>> wait_accessible_self_ip_for_current_start_time() override;
  Task<std::expected<void, std::string>> publish_self_transfer_ready(std::uint64_t backend_epoch) override;
  Task<std::expected<std::optional<TransferReadyInfo>, std::string>> fetch_transfer_ready_for_member(
      std::string peer_id) override;
  void set_self_rdma_transfer_engine_runtime(std::uint64_t failures, MemberRdmaTransferEngineState state) override;
  Task<std::expected<void, std::string>> set_self_transfer_backend_epoch(std::uint64_t epoch) override;
  Task<std::expected<void, std::string>> clear_self_transfer_backend_epoch() override;
  std::expected<void, std::string> try_report_transfer_engine_link(std::string from, std::string to,
                                                                   std::uint8_t code) override;
  std::shared_ptr<ObserveHandle> observe_handle() const override { return nullptr; }

  // A peer in the membership cache, with its backend epoch in its metadata and (when `ready`) a
  // matching transfer-ready record.
  void add_peer(const std::string& id, std::int64_t start_time, std::uint64_t backend_epoch, bool ready = true);
  void emit(ClusterEvent event) { events_.send(std::move(event)); }
  // Until set, the accessible-address wait never ends.
  void confirm_accessible_ip(bool confirmed) { ip_confirmed_ = confirmed; }

  using Report = std::pair<std::uint64_t, MemberRdmaTransferEngineState>;
  std::vector<Report> reports() const;
  std::optional<std::uint64_t> metadata_epoch() const;
  std::vector<std::uint64_t> published_ready() const;
  std::vector<std::tuple<std::string, std::string, std::uint8_t>> links() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ClusterMember> members_;
  std::map<std::string, TransferReadyInfo> ready_;
  std::vector<Report> reports_;
  std::optional<std::uint64_t> metadata_epoch_;
  std::vector<std::uint64_t> published_ready_;
  std::vector<std::tuple<std::string, std::string, std::uint8_t>> links_;
  std::atomic<bool> ip_confirmed_{true};
  vf::BroadcastSender<ClusterEvent> events_;
};

// A hold on the local segment; counts the live ones.
struct FakeGuard final : LocalSegmentGuard {
  explicit FakeGuard(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
  ~FakeGuard() override { --*live_; }
  std::shared_ptr<std::atomic<int>> live_;
};

class FakeRuntime final : public ClientTransferEngineRuntime {
 public:
  explicit FakeRuntime(std::shared_ptr<vf::Runtime> executor);

  TransferEngineCluster& cluster() override { return cluster_; }
  void spawn(std::string name, Task<void> task) override;
  bool registers_p2p_transfer_rpc() const override { return true; }
  void register_p2p_transfer_rpc() override { ++rpc_registrations; }
  std::optional<vf::Sender<TierEvent>> tier_event_sender() override { return tier_tx_; }
  Task<std::expected<void, std::string>> attach_transfer_engine(std::shared_ptr<TransferEngineControl> control) override;
  Task<std::expected<LocalSegmentGuardPtr, std::string>> ensure_local_segment_guard(LocalSegmentGuardPtr previous,
                                                                                    std::uint64_t local_addr) override;
  Task<std::expected<void, std::string>> p2p_read_to_local(LocalSegmentGuardPtr guard, std::string peer,
                                                           std::uint64_t src_addr, std::uint64_t target_addr,
                                                           std::uint64_t len) override;
  Task<std::expected<void, std::string>> p2p_write_from_local(LocalSegmentGuardPtr guard, std::string peer,
                                                              std::uint64_t src_addr, std::uint64_t target_addr,
                                                              std::uint64_t len) override;
  bool try_record_local_ipc_bytes_for_owner_topology(std::string_view, TrafficDirection, std::uint64_t) override {
    return false;
  }

  // The next tier event, waiting up to `limit`.
  std::optional<TierEvent> next_tier_event(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Aborts what is still running of the named tasks after waiting for them up to a bound.
  void join_tasks();

  FakeCluster& fake_cluster() { return cluster_; }
  std::vector<std::string> fallback_calls() const;
  std::vector<std::string> spawned_names() const;

  std::shared_ptr<std::atomic<int>> live_guards = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> rpc_registrations{0};
  std::optional<std::string> attach_error;
  std::shared_ptr<TransferEngineControl> attached;
  std::optional<std::string> fallback_error;

 private:
  FakeRuntime(std::shared_ptr<vf::Runtime> executor, std::pair<vf::Sender<TierEvent>, vf::Receiver<TierEvent>> tier_events);

  std::shared_ptr<vf::Runtime> executor_;
  FakeCluster cluster_;
  vf::Sender<TierEvent> tier_tx_;
  vf::Receiver<TierEvent> tier_rx_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, vf::JoinHandle<void>>> tasks_;
  std::vector<std::string> fallback_calls_;
};

// What a fake backend saw and what it answers next.
struct FakeBackendScript {
  std::mutex mu;
  bool has_rpc_fast_path = true;
  std::deque<PollOutcome> transfer_outcomes;             // default: completed
  std::optional<TransferEngineError> open_error;         // every open fails with it
  std::optional<TransferEngineError> ensure_peer_error;  // every ensure fails with it
  std::optional<TransferEngineError> wait_visible_error;  // fails the next wait only
  bool send_accepted = true;
  std::atomic<int> opens{0};
  std::atomic<int> ensures{0};
  std::atomic<int> submits{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> invalidations{0};
  std::vector<std::string> registrations;  // "register <addr> <member>", "unregister <addr>"
};

class FakeBackend final : public TransferBackendInner, public TransferBackendRpcFastPathInner {
 public:
  explicit FakeBackend(std::shared_ptr<FakeBackendScript> script) : script_(std::move(script)) {}

  TransferEngineType kind() const override { return TransferEngineType::Xelt; }
  TransferBackendRpcFastPathInner* rpc_fast_path() override { return script_->has_rpc_fast_path ? this : nullptr; }
  Task<EngineResult<>> publish_local_metadata() override;
  Task<EngineResult<>> wait_local_metadata_visible() override;
  Task<EngineResult<>> register_local_segment(LocalSegmentBinding binding, std::string member_id) override;
  Task<EngineResult<>> unregister_local_segment(LocalSegmentBinding binding) override;
  Task<EngineResult<std::int32_t>> open_peer_segment(std::string peer) override;
  Task<EngineResult<>> invalidate_cached_peer(std::string peer) override;
  Task<EngineResult<SubmittedTransfer>> submit_transfer(SubmitTransferArgs args) override;
  Task<EngineResult<>> shutdown() override;

  Task<EngineResult<bool>> try_send_wire_notification(std::string peer, Bytes wire) override;
  Task<EngineResult<>> ensure_peer_ready(std::string peer) override;
  EngineResult<> install_inbound_dispatch(std::shared_ptr<TransferRpcFastPathInboundDispatch> dispatch) override;
  EngineResult<std::vector<TransferRpcFastPathInbound>> poll_wire_notifications_now() override { return {}; }

 private:
  std::shared_ptr<FakeBackendScript> script_;
};

// Builds FakeBackends over one script, failing the builds a test queues.
class FakeBackendFactory final : public TransferBackendFactory {
 public:
  explicit FakeBackendFactory(std::shared_ptr<FakeBackendScript> script) : script_(std::move(script)) {}
  Task<EngineResult<std::shared_ptr<TransferBackendInner>>> create_xelt(XeltBackendArgs args) override;
  void fail_next(int builds, TransferEngineError error);
  int builds() const { return builds_.load(); }

 private:
  std::shared_ptr<FakeBackendScript> script_;
  std::mutex mu_;
  std::deque<TransferEngineError> failures_;
  std::atomic<int> builds_{0};
};

// Parameters of an engine whose backend the fake factory builds and starts in the background.
ClientTransferEngineNewArgs rdma_engine_args(bool rpc_fast_path = true);
ClientTransferEngineNewArgs p2p_engine_args();

}  // namespace communication_core::transfer_engine::testing

namespace communication_core::transfer_engine::testing {

// An engine over the fakes on its own runtime; closed and its tasks joined at the end.
class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override;

  void make(ClientTransferEngineNewArgs args);
  EngineResult<> init() { return run(engine->init2_for_init_dag(host)); }
  template <class T>
  T run(Task<T> task) {
    return rt->block_on(std::move(task)).value();
  }
  LifecycleSnapshot word() const { return engine->lifecycle()->snapshot(); }
  bool word_becomes(LifecycleSnapshot expected) {
    return varnok_testing::eventually([&] { return word() == expected; });
  }
  // Waits for a tier event for which `match` holds, dropping the others.
  template <class F>
  bool tier_event_seen(F match) {
    for (;;) {
      auto event = host->next_tier_event();
      if (!event) return false;
      if (match(*event)) return true;
    }
  }
  static bool lost_with(const TierEvent& event, std::string_view reason) {
    const auto* lost = std::get_if<tier_event::TransferBackendLost>(&event);
    return lost != nullptr && lost->reason == reason;
  }
  FakeCluster& cluster() { return host->fake_cluster(); }

  std::shared_ptr<vf::Runtime> rt = vf::Runtime::create({.name = "engine-test", .worker_threads = 2});
  std::shared_ptr<FakeRuntime> host = std::make_shared<FakeRuntime>(rt);
  std::shared_ptr<FakeBackendScript> script = std::make_shared<FakeBackendScript>();
  std::shared_ptr<FakeBackendFactory> factory = std::make_shared<FakeBackendFactory>(script);
  vf::ShutdownPoller poller;
  std::shared_ptr<ClientTransferEngineCore> engine;
};

}  // namespace communication_core::transfer_engine::testing
