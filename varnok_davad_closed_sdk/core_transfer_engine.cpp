#include "varnok_davad_closed_sdk/core_transfer_engine.h"

#include "communication_core/transfer_engine/control_handle.h"
#include "varnok_davad_closed_sdk/boundary.h"

namespace varnok_davad_closed_sdk {

namespace {

namespace vf = varnok_framework;
namespace ter = cr::transfer_engine_response;
using Result = CallResult<cr::ClosedRuntimeTransferEngineResponse>;

cr::ClosedRuntimeError engine_error(const te::TransferEngineError& error) { return transfer_engine_error(error.display()); }

Result unit_or_error(const te::EngineResult<>& outcome) {
  if (!outcome) return std::unexpected(engine_error(outcome.error()));
  return ter::Unit{};
}

// The module's two engine kinds by meaning: Closed is the RDMA backend, P2p has none.
te::TransferEngineType engine_kind(cr::TransferEngineType kind) {
  return kind == cr::TransferEngineType::P2p ? te::TransferEngineType::P2p : te::TransferEngineType::Xelt;
}
cr::TransferEngineType contract_kind(te::TransferEngineType kind) {
  return kind == te::TransferEngineType::P2p ? cr::TransferEngineType::P2p : cr::TransferEngineType::Closed;
}
te::ProtocolType engine_protocol(cr::ProtocolType protocol) {
  return protocol == cr::ProtocolType::Rdma ? te::ProtocolType::Rdma : te::ProtocolType::Tcp;
}
te::TransferBackendActivationMode engine_mode(cr::RdmaControlMode mode) {
  switch (mode) {
    case cr::RdmaControlMode::RdmaControl: return te::TransferBackendActivationMode::RdmaControl;
    case cr::RdmaControlMode::TcpTestBypassRdmaControl: return te::TransferBackendActivationMode::TcpTestBypassRdmaControl;
    case cr::RdmaControlMode::TestForceEnableBypassRdmaControl:
      return te::TransferBackendActivationMode::TestForceEnableBypassRdmaControl;
  }
  return te::TransferBackendActivationMode::RdmaControl;
}

te::LocalSegmentBinding binding_of(const cr::ClosedRuntimeLocalMemoryKind& kind, std::uint64_t addr, std::uint64_t size) {
  te::LocalSegmentBinding binding{std::nullopt, addr, size};
  if (const auto* cuda = std::get_if<cr::local_memory_kind::Cuda>(&kind)) binding.cuda_device = cuda->device_id;
  return binding;
}

cr::TransferRpcFastPathInbound contract_inbound(communication_core::TransferRpcFastPathInbound message) {
  const auto observe = communication_core::InboundLocalObserve::from_words(message.observe);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.frame.data());
  return {std::move(message.from_node), cr::ByteList(bytes, bytes + message.frame.size()),
          {static_cast<std::int64_t>(observe.frame_recv_done_ts_us), static_cast<std::int64_t>(observe.dispatch_enqueued_ts_us),
           static_cast<std::int64_t>(observe.dispatch_started_ts_us),
           static_cast<std::int64_t>(observe.complete_pending_call_ts_us)}};
}

}  // namespace

CallResult<std::shared_ptr<CoreClientTransferEngine>> CoreClientTransferEngine::create(std::shared_ptr<vf::Runtime> runtime,
                                                                                      std::shared_ptr<CoreNodeP2pModule> module,
                                                                                      cr::ClientTransferEngineNewArg arg) {
  te::ClientTransferEngineNewArgs args{
      .metadata_uri = std::move(arg.metadata_uri),
      .instance_name = std::move(arg.instance_name),
      .kind = engine_kind(arg.transfer_engine),
      .rpc_fast_path_enabled = arg.enable_transfer_rpc_fast_path,
      .engine_number = arg.engine_number,
      .protocol = engine_protocol(arg.protocol_type),
      .rdma_device_names = std::move(arg.rdma_device_names),
      .activation_mode = engine_mode(arg.rdma_control_mode),
  };
  // The RDMA backend is not part of this build: a Closed engine runs without one.
  auto core = te::ClientTransferEngineCore::create(std::move(args), {runtime, vf::ShutdownPoller(), nullptr});
  if (!core) return std::unexpected(engine_error(core.error()));
  auto system = std::make_shared<TransferEngineSystemRuntimeContext>(std::move(runtime), std::move(module));
  return std::make_shared<CoreClientTransferEngine>(std::move(system), std::move(*core));
}

Task<Result> CoreClientTransferEngine::call(cr::ClosedRuntimeTransferEngineCall call, TransferEngineCallContext context) {
  auto handled = std::visit([&](auto& c) { return handle(std::move(c), context); }, call);
  co_return co_await std::move(handled);
}

Task<void> CoreClientTransferEngine::close() {
  co_await core_->close();
  co_await system_->join_tasks();
}

CallResult<std::shared_ptr<ClosedSdkTransferEngineRuntimeContext>> CoreClientTransferEngine::segment_context(
    const Context& context) const {
  if (!context.open_runtime_callback) {
    return std::unexpected(cr::error::InvalidHandle{cr::ClosedRuntimeHandleKind::ClientTransferEngineCore, context.engine_raw});
  }
  return std::make_shared<ClosedSdkTransferEngineRuntimeContext>(system_, *context.open_runtime_callback, true);
}

Task<Result> CoreClientTransferEngine::handle(cr::tec::Init2ForInitDag call, const Context&) {
  auto runtime = std::make_shared<ClosedSdkTransferEngineRuntimeContext>(system_, call.open_runtime_callback,
                                                                         call.supports_local_segment_transfer);
  auto started = co_await core_->init2_for_init_dag(std::move(runtime));
  co_return unit_or_error(started);
}

Task<Result> CoreClientTransferEngine::handle(cr::tec::EnsureStartedIfNeeded, const Context&) {
  auto started = co_await core_->ensure_started_if_needed();
  co_return unit_or_error(started);
}

Task<Result> CoreClientTransferEngine::handle(cr::tec::RuntimeConfig, const Context&) {
  auto config = co_await core_->runtime_config();
  co_return ter::RuntimeConfigValue{{
      .transfer_engine = contract_kind(config.kind),
      .enable_transfer_rpc_fast_path = config.rpc_fast_path_enabled,
      .protocol_type = config.protocol == te::ProtocolType::Rdma ? cr::ProtocolType::Rdma : cr::ProtocolType::Tcp,
      .rdma_device_names = std::move(config.rdma_device_names),
  }};
}

Task<Result> CoreClientTransferEngine::handle(cr::tec::UpdateRuntimeConfig call, const Context&) {
  auto& c = call.config;
  co_await core_->update_runtime_config({engine_kind(c.transfer_engine), c.enable_transfer_rpc_fast_path,
                                         engine_protocol(c.protocol_type), std::move(c.rdma_device_names)});
  co_return ter::Unit{};
}

Task<Result> CoreClientTransferEngine::handle(cr::tec::UpdateEnabledRdmaDevices call, const Context&) {
  if (auto missing = core_->missing_controller()) {
    co_return std::unexpected(engine_error(te::TransferEngineError::backend_stopped(std::string(*missing))));
  }
  auto control = core_->control_handle();
  auto applied = co_await control->apply_enabled_rdma_devices(std::move(call.devices));
  co_return unit_or_error(applied);
}

Task<Result> CoreClientTransferEngine::handle(cr::tec::SyncDesiredPeers call, const Context&) {
  // Before the start step there is nobody to tell: the list is dropped.
  if (auto control = core_->control_handle()) {
    std::vector<communication_core::DesiredTransferPeer> peers;
    peers.reserve(call.peers.size());
    for (auto& p : call.peers) {
      peers.push_back({.peer_gen = {std::move(p.peer_gen.peer_id), p.peer_gen.node_start_time},
                       .peer_transfer_backend_epoch = p.peer_transfer_backend_epoch,
                       .enable_transfer_rpc = p.enable_transfer_rpc,
                       .enable_transfer_segment = p.enable_transfer_segment});
    }
    co_await control->sync_desired_peers(std::move(peers));
  }
  co_return ter::Unit{};
}

Task<Result> CoreClientTransferEngine::handle(cr::tec::RegisterLocalSegment call, const Context& context) {
  auto runtime = segment_context(context);
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));
  auto registered = co_await core_->register_local_segment_raw(std::move(*runtime), binding_of(call.kind, call.addr, call.size));
  co_return unit_or_error(registered);
}

Task<Result> CoreClientTransferEngine::handle(cr::tec::UnregisterLocalSegment call, const Context&) {
  auto removed = co_await core_->unregister_local_segment_raw(binding_of(call.kind, call.addr, call.size));
  co_return unit_or_error(removed);
}

Task<Result> CoreClientTransferEngine::handle(cr::tec::TransferData call, const Context& context) {
  auto runtime = segment_context(context);
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));
  te::LocalSegmentGuardPtr guard;
  if (call.lease_handle) guard = (*runtime)->adopt_lease(*call.lease_handle);
  te::TransferDataRequest request{.peer = std::move(call.peer),
                                  .peer_src_or_target = call.peer_src_or_target,
                                  .src_addr = call.src_addr,
                                  .target_addr = call.target_addr,
                                  .len = call.len,
                                  .require_fast_path = call.require_fast_path};
  auto moved = co_await core_->transfer_data(std::move(*runtime), std::move(guard), std::move(request));
  if (!moved) co_return std::unexpected(engine_error(moved.error()));
  const auto& b = *moved;
  const auto i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  co_return ter::TransferBreakdownValue{{
      .used_fast_path = b.used_fast_path,
      .local_noop = b.local_noop,
      .remote_transfer = b.remote_transfer,
      .submit_blocking_us = i64(b.submit_blocking_us),
      .create_xfer_req_us = i64(b.create_xfer_req_us),
      .post_xfer_req_us = i64(b.post_xfer_req_us),
      .poll_wait_us = i64(b.poll_wait_us),
      .poll_iters = i64(b.poll_iters),
  }};
}

Task<Result> CoreClientTransferEngine::handle(cr::tec::TrySendWireDirect call, const Context&) {
  auto body = vf::Bytes::copy_from(std::as_bytes(std::span(call.body)));
  auto sent = co_await core_->rpc_fast_path()->send_wire_direct(
      {std::move(call.peer_gen.peer_id), call.peer_gen.node_start_time}, call.peer_transfer_backend_epoch, std::move(body));
  if (!sent) co_return std::unexpected(engine_error(sent.error()));
  co_return ter::BoolValue{*sent};
}

Task<Result> CoreClientTransferEngine::handle(cr::tec::DrainInboundFastPathMessages, const Context&) {
  auto drained = co_await core_->drain_inbound_fast_path_messages();
  if (!drained) co_return std::unexpected(engine_error(drained.error()));
  std::vector<cr::TransferRpcFastPathInbound> out;
  out.reserve(drained->size());
  for (auto& message : *drained) out.push_back(contract_inbound(std::move(message)));
  co_return ter::InboundFastPathMessagesValue{std::move(out)};
}

}  // namespace varnok_davad_closed_sdk
