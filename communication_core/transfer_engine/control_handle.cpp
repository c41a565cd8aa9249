#include "communication_core/transfer_engine/control_handle.h"

#include <fmt/format.h>

#include "communication_core/transfer_engine/engine_log.h"

namespace communication_core::transfer_engine {

namespace {
std::string debug_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  out += ']';
  return out;
}


communication_core::TransferEngineError as_text(const TransferEngineError& error) { return {error.display()}; }
}  // namespace

ClientTransferEngineControlHandle::ClientTransferEngineControlHandle(
    std::shared_ptr<ClientTransferRpcFastPathHandle> fast_path, TransferLifecycleActorHandle actor,
    std::shared_ptr<ClientTransferRpcWarmupController> warmup, std::shared_ptr<ClientTransferSegmentPrepareController> prepare,
    std::shared_ptr<ClientInitParamsCell> params, bool backend_activation_requires_rdma_devices)
    : fast_path_(std::move(fast_path)),
      actor_(std::move(actor)),
      warmup_(std::move(warmup)),
      prepare_(std::move(prepare)),
      params_(std::move(params)),
      requires_rdma_devices_(backend_activation_requires_rdma_devices) {}

Task<std::expected<void, communication_core::TransferEngineError>> ClientTransferEngineControlHandle::ensure_started_if_needed(
    std::vector<std::string>, std::vector<std::string>) {
  auto started = co_await actor_.ensure_started_if_needed();
  if (!started) co_return std::unexpected(as_text(started.error()));
  co_return std::expected<void, communication_core::TransferEngineError>{};
}

Task<std::expected<void, communication_core::TransferEngineError>>
ClientTransferEngineControlHandle::update_enabled_rdma_devices(std::vector<std::string> devices) {
  auto applied = co_await apply_enabled_rdma_devices(std::move(devices));
  if (!applied) co_return std::unexpected(as_text(applied.error()));
  co_return std::expected<void, communication_core::TransferEngineError>{};
}

Task<EngineResult<>> ClientTransferEngineControlHandle::apply_enabled_rdma_devices(std::vector<std::string> devices) {
  if (auto ok = validate_rdma_control_enabled_devices_or_err(
          devices, "transfer backend rdma control update expects bare rdma device names");
      !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  const std::string enabled_devices = debug_names(devices);
  ProtocolType protocol = ProtocolType::Tcp;
  TransferBackendActivationMode mode = TransferBackendActivationMode::RdmaControl;
  {
    auto read = co_await params_->lock->read();
    protocol = params_->value.protocol;
    mode = params_->value.activation_mode;
  }
  if (mode != TransferBackendActivationMode::RdmaControl) {
    VARNOK_EVENT(Level::Debug, kLogTarget,
                 VARNOK_FIELDS(kv("protocol", debug_name(protocol)), kv("activation_mode", debug_name(mode)),
                               kv("enabled_devices", enabled_devices)),
                 "ignoring rdma control update because transfer backend activation bypasses rdma control");
    co_return EngineResult<>{};
  }
  auto activation = resolve_backend_activation(protocol, TransferBackendActivationMode::RdmaControl, std::move(devices));
  if (!activation) co_return std::unexpected(std::move(activation.error()));
  bool previous_enabled = false;
  std::optional<std::string> previous_names;
  {
    auto write = co_await params_->lock->write();
    auto& p = params_->value;
    if (p.backend_enabled == activation->backend_enabled && p.rdma_device_names == activation->rdma_device_names) {
      co_return EngineResult<>{};
    }
    previous_enabled = std::exchange(p.backend_enabled, activation->backend_enabled);
    previous_names = std::exchange(p.rdma_device_names, activation->rdma_device_names);
  }
  VARNOK_EVENT(Level::Info, kLogTarget,
               VARNOK_FIELDS(kv("protocol", debug_name(protocol)), kv("activation_mode", debug_name(mode)),
                             kv("enabled_devices", enabled_devices), kv("previous_backend_enabled", previous_enabled),
                             kv("backend_enabled", activation->backend_enabled),
                             kv("previous_rdma_device_names", debug_optional(previous_names)),
                             kv("rdma_device_names", debug_optional(activation->rdma_device_names))),
               "transfer backend rdma config changed; requesting reconcile");
  actor_.request_reconcile("transfer backend rdma device lifecycle updated");
  co_return EngineResult<>{};
}

Task<void> ClientTransferEngineControlHandle::sync_desired_peers(std::vector<DesiredTransferPeer> peers) {
  std::vector<TransferPeerVersion> rpc;
  std::vector<TransferPeerVersion> segment;
  for (const auto& peer : peers) {
    TransferPeerVersion version{peer.peer_gen, peer.peer_transfer_backend_epoch};
    if (peer.enable_transfer_rpc) rpc.push_back(version);
    if (peer.enable_transfer_segment) segment.push_back(std::move(version));
  }
  VARNOK_EVENT(Level::Info, kLogTarget,
               VARNOK_FIELDS(kv("rpc_peer_count", rpc.size()), kv("segment_peer_count", segment.size()),
                             kv("rpc_peers", debug_list(rpc)), kv("segment_peers", debug_list(segment))),
               "transfer engine desired peers split by capability");
  prepare_->replace_desired(std::move(segment));
  prepare_->reconcile_desired_peers();
  warmup_->sync_desired_peers(std::move(rpc));
  co_return;
}

}  // namespace communication_core::transfer_engine
