#include "varnok_davad/transfer_engine.h"

#include <shared_mutex>

#include <fmt/format.h>

#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"
#include "varnok_davad_closed_sdk_consumer/typed_calls.h"
#include "varnok_framework/sync.h"

namespace varnok_davad::transfer_engine {

namespace te_error = varnok_davad_contract::transfer_engine::surface::transfer_engine_error;
namespace ter = cr::transfer_engine_response;

struct ClientTransferEngineCore::State {
  explicit State(cr::ClientTransferEngineNewArg a) : arg(std::move(a)), config(runtime_config_of(arg)) {}

  const cr::ClientTransferEngineNewArg arg;
  const std::shared_ptr<consumer::ClosedLocalSegmentLeaseRegistry> leases =
      std::make_shared<consumer::ClosedLocalSegmentLeaseRegistry>();
  varnok_framework::OnceCell<cr::ClosedRuntimeHandle> handle;
  // Serialises creation of the library object; guards no data.
  const std::shared_ptr<varnok_framework::AsyncMutex> creation_lock = std::make_shared<varnok_framework::AsyncMutex>();
  mutable std::shared_mutex config_mu;
  cr::ClientTransferEngineRuntimeConfig config;
};

namespace {

// A transfer-engine call whose only acceptable answer is Unit.
Task<consumer::ConsumerResult<void>> unit_call(cr::ClosedRuntimeHandle handle, cr::ClosedRuntimeTransferEngineCall call) {
  auto answer = co_await consumer::transfer_engine_call(handle, std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!std::holds_alternative<ter::Unit>(*answer)) co_return std::unexpected(consumer::unexpected_response(*answer));
  co_return consumer::ConsumerResult<void>{};
}

}  // namespace

std::string_view protocol_type_text(cr::ProtocolType protocol) {
  return protocol == cr::ProtocolType::Rdma ? "rdma" : "tcp";
}

std::optional<cr::ProtocolType> protocol_type_from_text(std::string_view text) {
  if (text == "tcp") return cr::ProtocolType::Tcp;
  if (text == "rdma") return cr::ProtocolType::Rdma;
  return std::nullopt;
}

cr::ClientTransferEngineRuntimeConfig runtime_config_of(const cr::ClientTransferEngineNewArg& arg) {
  return {arg.transfer_engine, arg.enable_transfer_rpc_fast_path, arg.protocol_type, arg.rdma_device_names};
}

TransferEngineError transfer_engine_closed_sdk_error(const ClosedSdkConsumerError& error) {
  if (std::holds_alternative<ClosedSdkConsumerError::RequiredDirectFastPathNotReady>(error.value)) {
    return {te_error::RequiredDirectFastPathNotReady{}};
  }
  return {te_error::CreateEngineFailed{"closed sdk transfer-engine call failed: " + error.display()}};
}

ClientTransferEngineCore::ClientTransferEngineCore(cr::ClientTransferEngineNewArg arg)
    : state_(std::make_shared<State>(std::move(arg))) {}

std::optional<cr::ClosedRuntimeHandle> ClientTransferEngineCore::closed_runtime_handle() const {
  const auto* handle = state_->handle.get();
  return handle ? std::optional(*handle) : std::nullopt;
}

const std::shared_ptr<consumer::ClosedLocalSegmentLeaseRegistry>& ClientTransferEngineCore::lease_registry() const {
  return state_->leases;
}

TransferEngineError ClientTransferEngineCore::guard_unavailable(const TransferRequest& request, std::string_view why) {
  return {te_error::SubmitTransferFailed{request.peer_src_or_target.value_or(""),
                                         fmt::format("no local segment guard for {:#x}: {}",
                                                     request.copy_from ? request.target_addr : request.src_addr, why)}};
}

Task<TransferEngineResult<cr::ClosedRuntimeHandle>> ClientTransferEngineCore::ensure_handle(HandlesFn handles) {
  return ensure_handle_of(state_, std::move(handles));
}

Task<TransferEngineResult<cr::ClosedRuntimeHandle>> ClientTransferEngineCore::ensure_handle_of(
    std::shared_ptr<State> state, HandlesFn handles) {
  if (const auto* cached = state->handle.get()) co_return *cached;
  auto creating = co_await state->creation_lock->lock();
  if (const auto* cached = state->handle.get()) co_return *cached;

  auto modules = co_await handles();
  if (!modules) co_return std::unexpected(TransferEngineError{te_error::CreateEngineFailed{std::move(modules.error())}});
  const cr::ClosedRuntimeRequest request =
      cr::request::ConstructClientTransferEngineCore{modules->first, modules->second, state->arg};
  auto answer = co_await consumer::runtime_invoke(request);
  auto constructed = consumer::expect_response<cr::response::Constructed>(std::move(answer));
  if (!constructed) co_return std::unexpected(transfer_engine_closed_sdk_error(constructed.error()));
  const cr::ClosedRuntimeHandle handle = constructed->handle;
  state->handle.set(handle);

  cr::ClientTransferEngineRuntimeConfig config;
  {
    std::shared_lock lock(state->config_mu);
    config = state->config;
  }
  // Pushed once: a failure is reported to this caller and the object stays in use.
  // Named, not a braced temporary inside the co_await expression (g++ 12 destroys those twice).
  cr::ClosedRuntimeTransferEngineCall push = cr::tec::UpdateRuntimeConfig{std::move(config)};
  auto pushed = co_await unit_call(handle, std::move(push));
  if (!pushed) co_return std::unexpected(transfer_engine_closed_sdk_error(pushed.error()));
  co_return handle;
}

Task<TransferEngineResult<>> ClientTransferEngineCore::start_engine(cr::ClosedRuntimeHandle handle,
                                                                    std::uint64_t callback,
                                                                    bool supports_local_segment_transfer) {
  cr::ClosedRuntimeTransferEngineCall start = cr::tec::Init2ForInitDag{
      .open_runtime_callback = callback, .supports_local_segment_transfer = supports_local_segment_transfer};
  auto started = co_await unit_call(handle, std::move(start));
  if (!started) {
    // The library owns the callback only once the start answered Unit.
    consumer::release_host_callback_handle(callback);
    co_return std::unexpected(transfer_engine_closed_sdk_error(started.error()));
  }
  co_return TransferEngineResult<>{};
}

Task<TransferEngineResult<>> ClientTransferEngineCore::register_segment(HandlesFn handles, LocalSegment segment) {
  auto handle = co_await ensure_handle(std::move(handles));
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  cr::ClosedRuntimeTransferEngineCall call = cr::tec::RegisterLocalSegment{segment.addr, segment.len, segment.kind};
  auto registered = co_await unit_call(*handle, std::move(call));
  if (!registered) co_return std::unexpected(transfer_engine_closed_sdk_error(registered.error()));
  co_return TransferEngineResult<>{};
}

Task<TransferEngineResult<>> ClientTransferEngineCore::unregister_local_segment(LocalSegment segment) {
  const auto handle = closed_runtime_handle();
  if (!handle) co_return TransferEngineResult<>{};
  cr::ClosedRuntimeTransferEngineCall call = cr::tec::UnregisterLocalSegment{segment.addr, segment.len, segment.kind};
  auto unregistered = co_await unit_call(*handle, std::move(call));
  if (!unregistered) co_return std::unexpected(transfer_engine_closed_sdk_error(unregistered.error()));
  co_return TransferEngineResult<>{};
}

Task<void> ClientTransferEngineCore::close() {
  const auto handle = closed_runtime_handle();
  if (!handle) co_return;
  auto dropped = co_await consumer::drop_runtime_handle(*handle);
  (void)dropped;  // closing always succeeds
}

Task<TransferEngineResult<cr::TransferBreakdown>> ClientTransferEngineCore::submit_transfer(
    std::shared_ptr<State> state, HandlesFn handles, TransferRequest request, std::optional<std::uint64_t> lease) {
  auto handle = co_await ensure_handle_of(state, std::move(handles));
  std::optional<TransferEngineError> failed;
  if (handle) {
    cr::tec::TransferData call{request.peer_src_or_target, request.copy_from, request.src_addr, request.target_addr,
                               request.len, lease, request.require_fast_path};
    auto answer = co_await consumer::transfer_engine_call(*handle, std::move(call));
    auto checked = request.require_fast_path ? consumer::required_direct_fast_path_call(std::move(answer)) : std::move(answer);
    if (checked) {
      // On success the library owns the lease and gives it back when its transfer is over.
      if (auto* breakdown = std::get_if<ter::TransferBreakdownValue>(&*checked)) co_return std::move(breakdown->value);
      failed = transfer_engine_closed_sdk_error(consumer::unexpected_response(*checked));
    } else {
      failed = transfer_engine_closed_sdk_error(checked.error());
    }
  } else {
    failed = std::move(handle.error());
  }
  if (lease) {
    auto dropping = state->leases->drop_handle(*lease);
    co_await std::move(dropping);
  }
  co_return std::unexpected(std::move(*failed));
}

Task<TransferEngineResult<cr::TransferBreakdown>> ClientTransferEngineCore::leased_transfer(HandlesFn handles,
                                                                                            TransferRequest request,
                                                                                            Task<std::uint64_t> lease) {
  // The leased part runs as its own task: a caller that gives up waiting leaves it running to its
  // end, so the lease is released only once the library no longer uses the memory.
  auto run = [](std::shared_ptr<State> state, HandlesFn handles, TransferRequest request,
                Task<std::uint64_t> lease) -> Task<TransferEngineResult<cr::TransferBreakdown>> {
    const std::uint64_t lease_handle = co_await std::move(lease);
    auto transfer = submit_transfer(std::move(state), std::move(handles), std::move(request), lease_handle);
    co_return co_await std::move(transfer);
  };
  const std::string peer = request.peer_src_or_target.value_or("");
  auto job = varnok_framework::spawn(run(state_, std::move(handles), std::move(request), std::move(lease)));
  auto joined = co_await job.async_join();
  if (!joined) {
    co_return std::unexpected(TransferEngineError{te_error::SubmitTransferFailed{peer, joined.error().to_string()}});
  }
  co_return std::move(*joined);
}

}  // namespace varnok_davad::transfer_engine
