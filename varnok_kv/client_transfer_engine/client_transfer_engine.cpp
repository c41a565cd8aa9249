#include "varnok_kv/client_transfer_engine/client_transfer_engine.h"

#include "varnok_framework/panic.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::client_transfer_engine {

namespace te = varnok_davad::transfer_engine;

namespace {

constexpr std::string_view kLog = "varnok_kv::client_transfer_engine";

template <class T>
std::expected<T, KvError> to_kv(te::TransferEngineResult<T> result) {
  if (!result) return std::unexpected(KvError::from_transfer_engine_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

Task<std::expected<std::shared_ptr<ClientTransferEngine>, KvError>> ClientTransferEngine::construct(
    cr::ClientTransferEngineNewArg arg) {
  VARNOK_INFO(kLog, "Constructing ClientTransferEngine (PreView)");
  co_return std::make_shared<ClientTransferEngine>(std::move(arg));
}

void ClientTransferEngine::attach_view(ClientTransferEngineView view) {
  const varnok_framework::ShutdownPoller poller = view.register_shutdown_poller();
  if (!view_.set(std::move(view))) varnok_framework::panic("ClientTransferEngine view attached twice");
  facade_.attach_shutdown_poller(poller);
}

ClientTransferRuntimeAdapter ClientTransferEngine::runtime() const {
  const ClientTransferEngineView* view = view_.get();
  if (view == nullptr) varnok_framework::panic("ClientTransferEngine used before its view was attached");
  return ClientTransferRuntimeAdapter(*view);
}

Task<std::expected<void, KvError>> ClientTransferEngine::init2_for_init_dag() {
  auto starting = facade_.init2_for_init_dag(runtime());
  auto started = co_await std::move(starting);
  co_return to_kv(std::move(started));
}

Task<std::expected<void, KvError>> ClientTransferEngine::register_local_segment(std::uint64_t base, std::uint64_t len) {
  auto registering = facade_.register_local_memory(runtime(), base, len);
  auto registered = co_await std::move(registering);
  co_return to_kv(std::move(registered));
}

Task<std::expected<void, KvError>> ClientTransferEngine::unregister_local_segment(std::uint64_t base, std::uint64_t len) {
  auto unregistering = facade_.unregister_local_segment(te::LocalSegment{cr::local_memory_kind::Host{}, base, len});
  auto unregistered = co_await std::move(unregistering);
  co_return to_kv(std::move(unregistered));
}

Task<std::expected<cr::TransferBreakdown, KvError>> ClientTransferEngine::transfer_data_no_copy(
    std::optional<std::string> peer_id, std::uint64_t src_addr, std::uint64_t target_addr, std::uint64_t len,
    std::optional<client_seg_pool::ClientCpuMemReadGuard> local_guard, TransferDirection direction) {
  auto transferring = facade_.transfer_data_no_copy(runtime(), std::move(peer_id), src_addr, target_addr, len,
                                                    direction == TransferDirection::ReadToLocal,
                                                    /*require_fast_path=*/false, std::move(local_guard));
  auto transferred = co_await std::move(transferring);
  co_return to_kv(std::move(transferred));
}

Task<ClientTransferEngine::HookResult> ClientTransferEngine::shutdown() {
  auto closing = facade_.close();
  co_await std::move(closing);
  co_return HookResult{};
}

}  // namespace varnok_kv::client_transfer_engine
