#include "communication_core/transfer_engine/tests/engine_fakes.h"

#include <fmt/format.h>

namespace communication_core::transfer_engine::testing {

using namespace std::chrono_literals;

namespace {
vf::BroadcastSender<ClusterEvent> make_events() {
  auto [tx, rx] = vf::broadcast<ClusterEvent>(16);
  return std::move(tx);
}
}  // namespace

// ---- FakeCluster

FakeCluster::FakeCluster() : events_(make_events()) {}

ClusterMember FakeCluster::get_self_info() const {
  ClusterMember self;
  self.id = "self";
  self.node_start_time = 100;
  return self;
}

std::optional<ClusterMember> FakeCluster::get_member_info_cached(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = members_.find(id);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

Task<std::expected<std::string, std::string>> FakeCluster::wait_accessible_self_ip_for_current_start_time() {
  while (!ip_confirmed_.load()) co_await vf::sleep_for(10ms);
  co_return std::string("10.0.0.1");
}

Task<std::expected<void, std::string>> FakeCluster::publish_self_transfer_ready(std::uint64_t backend_epoch) {
  std::lock_guard lock(mu_);
  published_ready_.push_back(backend_epoch);
  co_return std::expected<void, std::string>{};
}

Task<std::expected<std::optional<TransferReadyInfo>, std::string>> FakeCluster::fetch_transfer_ready_for_member(
    std::string peer_id) {
  std::lock_guard lock(mu_);
  const auto it = ready_.find(peer_id);
  if (it == ready_.end()) co_return std::optional<TransferReadyInfo>();
  co_return std::optional<TransferReadyInfo>(it->second);
}

void FakeCluster::set_self_rdma_transfer_engine_runtime(std::uint64_t failures, MemberRdmaTransferEngineState state) {
  std::lock_guard lock(mu_);
  reports_.emplace_back(failures, state);
}

Task<std::expected<void, std::string>> FakeCluster::set_self_transfer_backend_epoch(std::uint64_t epoch) {
  std::lock_guard lock(mu_);
  metadata_epoch_ = epoch;
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> FakeCluster::clear_self_transfer_backend_epoch() {
  std::lock_guard lock(mu_);
  metadata_epoch_.reset();
  co_return std::expected<void, std::string>{};
}

std::expected<void, std::string> FakeCluster::try_report_transfer_engine_link(std::string from, std::string to,
                                                                              std::uint8_t code) {
  std::lock_guard lock(mu_);
  links_.emplace_back(std::move(from), std::move(to), code);
  return {};
}

void FakeCluster::add_peer(const std::string& id, std::int64_t start_time, std::uint64_t backend_epoch, bool ready) {
  ClusterMember member;
  member.id = id;
  member.node_start_time = start_time;
  member.metadata["transfer_backend_epoch"] = std::to_string(backend_epoch);
  std::lock_guard lock(mu_);
  members_[id] = std::move(member);
  if (ready) ready_[id] = TransferReadyInfo{static_cast<std::uint64_t>(start_time), backend_epoch, 1};
}

std::vector<FakeCluster::Report> FakeCluster::reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::optional<std::uint64_t> FakeCluster::metadata_epoch() const {
  std::lock_guard lock(mu_);
  return metadata_epoch_;
}

std::vector<std::uint64_t> FakeCluster::published_ready() const {
  std::lock_guard lock(mu_);
  return published_ready_;
}

std::vector<std::tuple<std::string, std::string, std::uint8_t>> FakeCluster::links() const {
  std::lock_guard lock(mu_);
  return links_;
}

// ---- FakeRuntime

FakeRuntime::FakeRuntime(std::shared_ptr<vf::Runtime> executor)
    : FakeRuntime(std::move(executor), vf::mpsc_bounded<TierEvent>(256)) {}

FakeRuntime::FakeRuntime(std::shared_ptr<vf::Runtime> executor,
                         std::pair<vf::Sender<TierEvent>, vf::Receiver<TierEvent>> tier_events)
    : executor_(std::move(executor)), tier_tx_(std::move(tier_events.first)), tier_rx_(std::move(tier_events.second)) {}

void FakeRuntime::spawn(std::string name, Task<void> task) {
  auto handle = executor_->spawn(std::move(task));
  std::lock_guard lock(mu_);
  tasks_.emplace_back(std::move(name), std::move(handle));
}

Task<std::expected<void, std::string>> FakeRuntime::attach_transfer_engine(std::shared_ptr<TransferEngineControl> control) {
  attached = std::move(control);
  if (attach_error) co_return std::unexpected(*attach_error);
  co_return std::expected<void, std::string>{};
}

Task<std::expected<LocalSegmentGuardPtr, std::string>> FakeRuntime::ensure_local_segment_guard(LocalSegmentGuardPtr previous,
                                                                                              std::uint64_t) {
  if (previous) co_return std::move(previous);
  co_return LocalSegmentGuardPtr(std::make_unique<FakeGuard>(live_guards));
}

Task<std::expected<void, std::string>> FakeRuntime::p2p_read_to_local(LocalSegmentGuardPtr, std::string peer,
                                                                      std::uint64_t src_addr, std::uint64_t target_addr,
                                                                      std::uint64_t len) {
  {
    std::lock_guard lock(mu_);
    fallback_calls_.push_back(fmt::format("read {} {:#x}->{:#x} {}", peer, src_addr, target_addr, len));
  }
  if (fallback_error) co_return std::unexpected(*fallback_error);
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> FakeRuntime::p2p_write_from_local(LocalSegmentGuardPtr, std::string peer,
                                                                         std::uint64_t src_addr, std::uint64_t target_addr,
                                                                         std::uint64_t len) {
  {
    std::lock_guard lock(mu_);
    fallback_calls_.push_back(fmt::format("write {} {:#x}->{:#x} {}", peer, src_addr, target_addr, len));
  }
  if (fallback_error) co_return std::unexpected(*fallback_error);
  co_return std::expected<void, std::string>{};
}

std::optional<TierEvent> FakeRuntime::next_tier_event(std::chrono::milliseconds limit) {
  auto got = executor_->block_on(vf::timeout(limit, tier_rx_.recv()));
  if (!got || !*got || !**got) return std::nullopt;
  return std::move(***got);
}

void FakeRuntime::join_tasks() {
  std::vector<std::pair<std::string, vf::JoinHandle<void>>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& [name, handle] : tasks) {
    auto joined = executor_->block_on(vf::timeout(10s, handle.async_join()));
    if (!joined || !*joined) handle.abort();
  }
}

std::vector<std::string> FakeRuntime::fallback_calls() const {
  std::lock_guard lock(mu_);
  return fallback_calls_;
}

std::vector<std::string> FakeRuntime::spawned_names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, _] : tasks_) names.push_back(name);
  return names;
}

// ---- FakeBackend

Task<EngineResult<>> FakeBackend::publish_local_metadata() { co_return EngineResult<>{}; }

Task<EngineResult<>> FakeBackend::wait_local_metadata_visible() {
  std::lock_guard lock(script_->mu);
  if (auto error = std::exchange(script_->wait_visible_error, std::nullopt)) co_return std::unexpected(std::move(*error));
  co_return EngineResult<>{};
}

Task<EngineResult<>> FakeBackend::register_local_segment(LocalSegmentBinding binding, std::string member_id) {
  std::lock_guard lock(script_->mu);
  script_->registrations.push_back(fmt::format("register {:#x} {}", binding.addr, member_id));
  co_return EngineResult<>{};
}

Task<EngineResult<>> FakeBackend::unregister_local_segment(LocalSegmentBinding binding) {
  std::lock_guard lock(script_->mu);
  script_->registrations.push_back(fmt::format("unregister {:#x}", binding.addr));
  co_return EngineResult<>{};
}

Task<EngineResult<std::int32_t>> FakeBackend::open_peer_segment(std::string) {
  ++script_->opens;
  std::lock_guard lock(script_->mu);
  if (script_->open_error) co_return std::unexpected(*script_->open_error);
  co_return 7;
}

Task<EngineResult<>> FakeBackend::invalidate_cached_peer(std::string) {
  ++script_->invalidations;
  co_return EngineResult<>{};
}

Task<EngineResult<SubmittedTransfer>> FakeBackend::submit_transfer(SubmitTransferArgs) {
  ++script_->submits;
  PollOutcome outcome;
  {
    std::lock_guard lock(script_->mu);
    if (!script_->transfer_outcomes.empty()) {
      outcome = std::move(script_->transfer_outcomes.front());
      script_->transfer_outcomes.pop_front();
    }
  }
  auto [tx, rx] = vf::oneshot<PollOutcome>();
  auto stats = std::make_shared<TransferStats>();
  stats->poll_iters = 3;
  tx.send(std::move(outcome));
  co_return SubmittedTransfer{std::move(rx), std::move(stats)};
}

Task<EngineResult<>> FakeBackend::shutdown() {
  ++script_->shutdowns;
  co_return EngineResult<>{};
}

Task<EngineResult<bool>> FakeBackend::try_send_wire_notification(std::string, Bytes) {
  co_return script_->send_accepted;
}

Task<EngineResult<>> FakeBackend::ensure_peer_ready(std::string) {
  ++script_->ensures;
  std::lock_guard lock(script_->mu);
  if (script_->ensure_peer_error) co_return std::unexpected(*script_->ensure_peer_error);
  co_return EngineResult<>{};
}

EngineResult<> FakeBackend::install_inbound_dispatch(std::shared_ptr<TransferRpcFastPathInboundDispatch>) { return {}; }

// ---- FakeBackendFactory

Task<EngineResult<std::shared_ptr<TransferBackendInner>>> FakeBackendFactory::create_xelt(XeltBackendArgs) {
  ++builds_;
  {
    std::lock_guard lock(mu_);
    if (!failures_.empty()) {
      auto error = std::move(failures_.front());
      failures_.pop_front();
      co_return std::unexpected(std::move(error));
    }
  }
  co_return std::shared_ptr<TransferBackendInner>(std::make_shared<FakeBackend>(script_));
}

void FakeBackendFactory::fail_next(int builds, TransferEngineError error) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < builds; ++i) failures_.push_back(error);
}

ClientTransferEngineNewArgs rdma_engine_args(bool rpc_fast_path) {
  return ClientTransferEngineNewArgs{
      .metadata_uri = "http://127.0.0.1:2379",
      .instance_name = "self",
      .kind = TransferEngineType::Xelt,
      .rpc_fast_path_enabled = rpc_fast_path,
      .protocol = ProtocolType::Rdma,
      .rdma_device_names = "mlx5_0",
      .activation_mode = TransferBackendActivationMode::TestForceEnableBypassRdmaControl,
  };
}

ClientTransferEngineNewArgs p2p_engine_args() {
  return ClientTransferEngineNewArgs{.kind = TransferEngineType::P2p};
}

}  // namespace communication_core::transfer_engine::testing

namespace communication_core::transfer_engine::testing {

void EngineTest::make(ClientTransferEngineNewArgs args) {
  auto built = ClientTransferEngineCore::create(std::move(args), {rt, poller, factory});
  ASSERT_TRUE(built) << built.error().display();
  engine = std::move(*built);
}

void EngineTest::TearDown() {
  if (engine) run(engine->close());
  host->join_tasks();
  // The attached control holds this host (through the segment-prepare controller). In a node the
  // P2P module holds the control and the host reaches the module only weakly, so no cycle forms.
  host->attached.reset();
  EXPECT_EQ(host->live_guards->load(), 0);
}

}  // namespace communication_core::transfer_engine::testing
