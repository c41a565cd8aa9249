#include "varnok_davad_closed_sdk/transfer_engine_runtime.h"

#include <fmt/format.h>

#include "varnok_davad_closed_sdk/boundary.h"
#include "varnok_davad_closed_sdk/host_bridge.h"
#include "varnok_framework/text.h"

namespace varnok_davad_closed_sdk {

namespace vf = varnok_framework;
namespace cc = communication_core;
namespace codec = varnok_davad_contract::codec;
using varnok_davad_contract::p2p::P2pError;
using namespace std::chrono_literals;

namespace {

// How long a dropped engine waits for each of its tasks before aborting it.
constexpr auto kTaskStopWait = 5s;

std::string cluster_text(const cr::ClosedRuntimeError& error) {
  if (const auto* cluster = std::get_if<cr::error::Cluster>(&error)) return cluster->detail;
  return cr::display(error);
}

template <class Outcome>
std::expected<void, std::string> as_text(const Outcome& outcome) {
  if (!outcome) return std::unexpected(fmt::format("{}", outcome.error()));
  return {};
}

Task<void> send_ignoring_outcome(cr::ClosedRuntimeTransferEngineOpenRuntimeRequest request, std::uint64_t callback) {
  auto out = co_await invoke_host_transfer_engine_open_runtime_callback(std::move(request), callback);
  (void)out;  // a release or registration the host failed leaves nothing to do here
}

}  // namespace

// ---- cluster manager

namespace {
constexpr std::string_view kModuleGone = "the P2P module of this transfer engine is gone";
}

std::shared_ptr<cc::membership::ClusterManager> ClosedSdkTransferEngineCluster::membership() const {
  auto module = module_.lock();
  return module ? module->cluster_manager()->membership() : nullptr;
}

te::ClusterMember ClosedSdkTransferEngineCluster::get_self_info() const {
  auto m = membership();
  return m ? m->get_self_info() : te::ClusterMember{};
}

std::optional<te::ClusterMember> ClosedSdkTransferEngineCluster::get_member_info_cached(const std::string& id) const {
  auto m = membership();
  return m ? m->get_member_info_cached(id) : std::nullopt;
}

vf::BroadcastReceiver<te::ClusterEvent> ClosedSdkTransferEngineCluster::listen() {
  if (auto m = membership()) return m->listen();
  return vf::broadcast<te::ClusterEvent>(1).second;  // closed: its sender is gone
}

std::string ClosedSdkTransferEngineCluster::member_ext_prefix() const {
  auto m = membership();
  return m ? m->member_ext_prefix() : std::string();
}

Task<std::expected<std::string, std::string>> ClosedSdkTransferEngineCluster::wait_accessible_self_ip_for_current_start_time() {
  auto module = module_.lock();
  if (!module) co_return std::unexpected(std::string(kModuleGone));
  auto ip = co_await module->cluster_manager()->wait_accessible_self_ip_for_current_start_time(std::nullopt);
  if (!ip) co_return std::unexpected(cluster_text(ip.error()));
  co_return std::move(*ip);
}

Task<std::expected<void, std::string>> ClosedSdkTransferEngineCluster::publish_self_transfer_ready(std::uint64_t backend_epoch) {
  auto m = membership();
  if (!m) co_return std::unexpected(std::string(kModuleGone));
  auto published = co_await m->publish_self_transfer_ready(backend_epoch);
  co_return as_text(published);
}

Task<std::expected<std::optional<te::TransferReadyInfo>, std::string>>
ClosedSdkTransferEngineCluster::fetch_transfer_ready_for_member(std::string peer_id) {
  auto module = module_.lock();
  if (!module) co_return std::unexpected(std::string(kModuleGone));
  cr::ClosedRuntimeClusterManagerCall fetch{cr::cmc::FetchTransferReadyForMember{std::move(peer_id)}};
  auto fetched = co_await module->cluster_manager()->call(std::move(fetch));
  if (!fetched) co_return std::unexpected(cluster_text(fetched.error()));
  const auto* value = std::get_if<cr::cmr::OptionalTransferReadyInfoValue>(&*fetched);
  if (value == nullptr) co_return std::unexpected(std::string("unexpected transfer_ready answer"));
  if (!value->value) co_return std::optional<te::TransferReadyInfo>();
  const auto& r = *value->value;
  co_return te::TransferReadyInfo{static_cast<std::uint64_t>(r.node_start_time), r.backend_epoch,
                                  static_cast<std::uint64_t>(r.ready_ts_micros)};
}

void ClosedSdkTransferEngineCluster::set_self_rdma_transfer_engine_runtime(std::uint64_t consecutive_start_failures,
                                                                           te::MemberRdmaTransferEngineState state) {
  if (auto m = membership()) m->rdma().set_transfer_engine_runtime(consecutive_start_failures, state);
}

Task<std::expected<void, std::string>> ClosedSdkTransferEngineCluster::set_self_transfer_backend_epoch(std::uint64_t epoch) {
  auto m = membership();
  if (!m) co_return std::unexpected(std::string(kModuleGone));
  auto set = co_await m->set_self_transfer_backend_epoch(epoch);
  co_return as_text(set);
}

Task<std::expected<void, std::string>> ClosedSdkTransferEngineCluster::clear_self_transfer_backend_epoch() {
  auto m = membership();
  if (!m) co_return std::unexpected(std::string(kModuleGone));
  auto cleared = co_await m->clear_self_transfer_backend_epoch();
  co_return as_text(cleared);
}

std::expected<void, std::string> ClosedSdkTransferEngineCluster::try_report_transfer_engine_link(std::string from,
                                                                                               std::string to,
                                                                                               std::uint8_t code) {
  auto m = membership();
  if (!m) return std::unexpected(std::string(kModuleGone));
  cc::transfer::TransferLinkRecord record;
  record.te = cc::transfer::TransferLinkTeState(code);
  return as_text(m->transfer_links().try_report_te(std::move(from), std::move(to), record));
}

std::shared_ptr<cc::ObserveHandle> ClosedSdkTransferEngineCluster::observe_handle() const {
  auto module = module_.lock();
  return module ? module->node_cluster_view()->observe_handle() : nullptr;
}

// ---- system runtime context

TransferEngineSystemRuntimeContext::TransferEngineSystemRuntimeContext(std::shared_ptr<vf::Runtime> runtime,
                                                                       std::weak_ptr<CoreNodeP2pModule> module)
    : runtime_(std::move(runtime)), module_(module), cluster_(std::move(module)) {}

std::shared_ptr<cc::P2pModule> TransferEngineSystemRuntimeContext::started_node_module() const {
  auto module = module_.lock();
  return module ? module->started_node_module() : nullptr;
}

void TransferEngineSystemRuntimeContext::spawn(std::string name, Task<void> task) {
  auto handle = runtime_->spawn(std::move(task));
  std::lock_guard lock(mu_);
  tasks_.emplace_back(std::move(name), std::move(handle));
}

Task<void> TransferEngineSystemRuntimeContext::join_tasks() {
  std::vector<std::pair<std::string, vf::JoinHandle<void>>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& [name, handle] : tasks) {
    auto joined = co_await vf::timeout(kTaskStopWait, handle.async_join());
    if (!joined) handle.abort();
  }
}

// ---- guards

ClosedSdkLocalSegmentGuard::~ClosedSdkLocalSegmentGuard() {
  if (!lease_handle_ || !runtime_) return;
  cr::ClosedRuntimeTransferEngineOpenRuntimeRequest drop{cr::orq::DropLocalSegmentGuard{*lease_handle_}};
  runtime_->spawn(send_ignoring_outcome(std::move(drop), open_runtime_callback_));  // detached
}

// ---- runtime context

void ClosedSdkTransferEngineRuntimeContext::register_p2p_transfer_rpc() {
  cr::ClosedRuntimeTransferEngineOpenRuntimeRequest request{cr::orq::RegisterP2pTransferRpc{}};
  system_->runtime()->spawn(send_ignoring_outcome(std::move(request), open_runtime_callback_));  // detached
}

std::optional<vf::Sender<cc::TierEvent>> ClosedSdkTransferEngineRuntimeContext::tier_event_sender() {
  auto module = system_->started_node_module();
  if (!module) return std::nullopt;
  return module->tier_event_tx();
}

Task<std::expected<void, std::string>> ClosedSdkTransferEngineRuntimeContext::attach_transfer_engine(
    std::shared_ptr<cc::TransferEngineControl> control) {
  auto module = system_->started_node_module();
  if (!module) {
    co_return std::unexpected(
        fmt::format("{}", P2pError::other("tier_event_tx is not initialized before attach_transfer_engine")));
  }
  auto attached = co_await module->attach_transfer_engine(std::move(control));
  co_return as_text(attached);
}

Task<std::expected<te::LocalSegmentGuardPtr, std::string>> ClosedSdkTransferEngineRuntimeContext::ensure_local_segment_guard(
    te::LocalSegmentGuardPtr previous, std::uint64_t local_addr) {
  std::optional<std::uint64_t> previous_lease;
  if (auto* held = dynamic_cast<ClosedSdkLocalSegmentGuard*>(previous.get())) previous_lease = held->take();
  previous.reset();
  cr::ClosedRuntimeTransferEngineOpenRuntimeRequest request{cr::orq::EnsureLocalSegmentGuard{.local_addr = local_addr, .previous_lease_handle = previous_lease}};
  auto answer = co_await invoke_host_transfer_engine_open_runtime_callback(std::move(request), open_runtime_callback_);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto* lease = std::get_if<cr::orp::GuardHandleValue>(&*answer);
  if (lease == nullptr) {
    co_return std::unexpected(fmt::format(
        "transfer-engine open-runtime callback returned unexpected ensure_local_segment_guard response: {}",
        cr::display(*answer)));
  }
  co_return adopt_lease(lease->value);
}

te::LocalSegmentGuardPtr ClosedSdkTransferEngineRuntimeContext::adopt_lease(std::uint64_t lease_handle) const {
  return std::make_unique<ClosedSdkLocalSegmentGuard>(lease_handle, system_->runtime(), open_runtime_callback_);
}

Task<std::expected<void, std::string>> ClosedSdkTransferEngineRuntimeContext::send_transfer(
    te::LocalSegmentGuardPtr guard, std::string_view operation, bool read, std::string peer, std::uint64_t src_addr,
    std::uint64_t target_addr, std::uint64_t len) {
  std::optional<std::uint64_t> lease;
  if (auto* held = dynamic_cast<ClosedSdkLocalSegmentGuard*>(guard.get())) lease = held->take();
  guard.reset();  // empty now: sends nothing
  if (!lease) {
    co_return std::unexpected(fmt::format("transfer-engine local segment guard already released before {}", operation));
  }
  // The lease belongs to the host again from here, whatever the outcome.
  cr::ClosedRuntimeTransferEngineOpenRuntimeRequest request =
      read ? cr::ClosedRuntimeTransferEngineOpenRuntimeRequest{cr::orq::P2pReadToLocal{std::move(peer), src_addr,
                                                                                       target_addr, len, *lease}}
           : cr::ClosedRuntimeTransferEngineOpenRuntimeRequest{cr::orq::P2pWriteFromLocal{std::move(peer), src_addr,
                                                                                          target_addr, len, *lease}};
  auto answer = co_await invoke_host_transfer_engine_open_runtime_callback(std::move(request), open_runtime_callback_);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!std::holds_alternative<cr::orp::Unit>(*answer)) {
    co_return std::unexpected(fmt::format("transfer-engine open-runtime callback returned unexpected {} response: {}",
                                          operation, cr::display(*answer)));
  }
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> ClosedSdkTransferEngineRuntimeContext::p2p_read_to_local(
    te::LocalSegmentGuardPtr guard, std::string peer, std::uint64_t src_addr, std::uint64_t target_addr,
    std::uint64_t len) {
  return send_transfer(std::move(guard), "p2p_read_to_local", true, std::move(peer), src_addr, target_addr, len);
}

Task<std::expected<void, std::string>> ClosedSdkTransferEngineRuntimeContext::p2p_write_from_local(
    te::LocalSegmentGuardPtr guard, std::string peer, std::uint64_t src_addr, std::uint64_t target_addr,
    std::uint64_t len) {
  return send_transfer(std::move(guard), "p2p_write_from_local", false, std::move(peer), src_addr, target_addr, len);
}

bool ClosedSdkTransferEngineRuntimeContext::try_record_local_ipc_bytes_for_owner_topology(
    std::string_view peer, communication_core::TrafficDirection direction, std::uint64_t bytes) {
  auto module = system_->started_node_module();
  return module && module->observation().try_record_local_ipc_bytes_for_owner_topology(peer, direction, bytes);
}

// ---- the host callback

Task<std::expected<cr::ClosedRuntimeTransferEngineOpenRuntimeResponse, std::string>>
invoke_host_transfer_engine_open_runtime_callback(cr::ClosedRuntimeTransferEngineOpenRuntimeRequest request,
                                                  std::uint64_t open_runtime_callback) {
  const auto bytes = codec::encode(request);
  auto answered = co_await call_host_async_bytes(open_runtime_callback, std::as_bytes(std::span(bytes)));
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  const auto& [status, payload] = *answered;
  if (status != 0) {
    co_return std::unexpected(fmt::format("closed SDK host async-bytes callback failed: status={} detail={}", status,
                                          varnok_framework::utf8_lossy(payload.as_string_view())));
  }
  auto response = codec::decode<cr::ClosedRuntimeTransferEngineOpenRuntimeResponse>(payload.span());
  if (!response) {
    co_return std::unexpected(
        fmt::format("closed SDK transfer-engine open-runtime callback response decode failed: {}", response.error()));
  }
  co_return std::move(*response);
}

}  // namespace varnok_davad_closed_sdk
