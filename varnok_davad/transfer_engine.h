// ClientTransferEngineCore: the module's side of this process's transfer engine object in the
// communication library. It creates that object once, on first need (concurrent first callers
// share one creation), pushes its runtime configuration to it, registers the host handler through
// which the library asks for local segment leases and peer RPC transfers, registers the node's
// local segment and moves bytes with it.
//
// Local memory never crosses the C interface as a guard: a guard on a local segment range waits in
// the lease registry and the library gets its number. A transfer's lease is handed to the library
// with the request; it is released by the library when the transfer is over, by this facade when
// the request failed, and never while the library may still use the memory, also when the caller
// abandons the transfer.
//
// Host services come from a runtime (the KV client's transfer adapter), passed to each operation
// and bound statically; the facade keeps none.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "varnok_davad_closed_sdk/closed_runtime.h"
#include "varnok_davad_closed_sdk_consumer/local_segment_leases.h"
#include "varnok_davad_closed_sdk_consumer/open_runtime_callback.h"
#include "varnok_davad_contract/transfer_engine.h"
#include "varnok_framework/shutdown.h"

namespace varnok_davad::transfer_engine {

namespace cr = varnok_davad_contract::closed_runtime;
namespace consumer = varnok_davad_closed_sdk_consumer;
using varnok_davad_closed_sdk_consumer::ClosedSdkConsumerError;
using varnok_davad_contract::transfer_engine::surface::TransferEngineError;
using varnok_framework::Task;
template <class T = void>
using TransferEngineResult = std::expected<T, TransferEngineError>;

// The library handles of this node's cluster manager and P2P module, in that order.
using ClosedRuntimeHandles = std::pair<cr::ClosedRuntimeHandle, cr::ClosedRuntimeHandle>;

// What the facade needs of the module that owns the memory and the peer RPC module. Errors are
// texts. The adapter keeps a lease it is handed until its operation ends.
template <class R>
concept ClientTransferEngineRuntime =
    consumer::LocalSegmentTransferAdapter<R> && requires(const R& r) {
      { r.closed_sdk_runtime_handles() } -> std::same_as<Task<std::expected<ClosedRuntimeHandles, std::string>>>;
    };

// "tcp" and "rdma", as configuration files hold them; reading is exact (no case folding, no trim).
std::string_view protocol_type_text(cr::ProtocolType protocol);
std::optional<cr::ProtocolType> protocol_type_from_text(std::string_view text);

// The four fields of the construction argument that make up the runtime configuration.
cr::ClientTransferEngineRuntimeConfig runtime_config_of(const cr::ClientTransferEngineNewArg& arg);

// A local memory range the engine may move bytes from and to.
struct LocalSegment {
  cr::ClosedRuntimeLocalMemoryKind kind;
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
};

// The consumer's not-ready error for a required direct fast path is RequiredDirectFastPathNotReady;
// anything else is CreateEngineFailed with "closed sdk transfer-engine call failed: " in front.
TransferEngineError transfer_engine_closed_sdk_error(const ClosedSdkConsumerError& error);

// One transfer's arguments, as the library receives them.
struct TransferRequest {
  std::optional<std::string> peer_src_or_target;  // none: both addresses are local
  std::uint64_t src_addr = 0;
  std::uint64_t target_addr = 0;
  std::uint64_t len = 0;
  bool copy_from = false;  // true: the peer is the source and the local target receives
  bool require_fast_path = false;
};

class ClientTransferEngineCore {
 public:
  explicit ClientTransferEngineCore(cr::ClientTransferEngineNewArg arg);

  // The facade keeps no reference: nothing here depends on the shutdown state.
  void attach_shutdown_poller(const varnok_framework::ShutdownPoller&) {}

  // The library object's handle once created.
  std::optional<cr::ClosedRuntimeHandle> closed_runtime_handle() const;
  const std::shared_ptr<consumer::ClosedLocalSegmentLeaseRegistry>& lease_registry() const;

  // Creates the library object on first need and pushes the configuration to it. A failed creation
  // leaves nothing behind; a failed push is reported once and the object stays in use.
  template <ClientTransferEngineRuntime R>
  Task<TransferEngineResult<cr::ClosedRuntimeHandle>> ensure_closed_runtime_handle(R runtime) {
    return ensure_handle(handles_of(std::move(runtime)));
  }

  // The init step: the object, the host handler for the library's requests, the engine's start.
  // The handler stays registered for the life of the process once the start succeeded.
  template <ClientTransferEngineRuntime R>
  Task<TransferEngineResult<>> init2_for_init_dag(R runtime) {
    auto ensuring = ensure_closed_runtime_handle(runtime);
    auto handle = co_await std::move(ensuring);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    const bool supports_local = runtime.supports_local_segment_transfer();
    auto callback = consumer::register_transfer_engine_open_runtime_callback(
        consumer::transfer_engine_open_runtime_handler(std::move(runtime), lease_registry()));
    if (!callback) co_return std::unexpected(transfer_engine_closed_sdk_error(callback.error()));
    auto started = start_engine(*handle, *callback, supports_local);
    co_return co_await std::move(started);
  }

  template <ClientTransferEngineRuntime R>
  Task<TransferEngineResult<>> register_local_memory(R runtime, std::uint64_t base, std::uint64_t len) {
    return register_local_segment(std::move(runtime), LocalSegment{cr::local_memory_kind::Host{}, base, len});
  }
  template <ClientTransferEngineRuntime R>
  Task<TransferEngineResult<>> register_local_segment(R runtime, LocalSegment segment) {
    return register_segment(handles_of(std::move(runtime)), segment);
  }
  // Without a library object there is nothing to unregister and nothing is created.
  Task<TransferEngineResult<>> unregister_local_segment(LocalSegment segment);

  // Drops the library object, if any; never fails. The cached handle stays.
  Task<void> close();

  // Moves `len` bytes between this process and the peer (or within this process when there is no
  // peer) without copying them here. Without a guard from the caller, one is taken for the local
  // address whenever the runtime supports local segment transfer; a transfer that needs one and
  // cannot get it fails.
  template <ClientTransferEngineRuntime R>
  Task<TransferEngineResult<cr::TransferBreakdown>> transfer_data_no_copy(
      R runtime, std::optional<std::string> peer_src_or_target, std::uint64_t src_addr, std::uint64_t target_addr,
      std::uint64_t len, bool copy_from, bool require_fast_path,
      std::optional<typename R::Lease> guard = std::nullopt) {
    TransferRequest request{std::move(peer_src_or_target), src_addr, target_addr, len, copy_from, require_fast_path};
    if (!guard && runtime.supports_local_segment_transfer()) {
      auto ensuring = runtime.ensure_local_segment_guard(copy_from ? target_addr : src_addr, std::nullopt);
      auto got = co_await std::move(ensuring);
      if (!got) co_return std::unexpected(guard_unavailable(request, got.error()));
      guard.emplace(std::move(*got));
    }
    HandlesFn handles = handles_of(std::move(runtime));
    if (!guard) {
      auto transfer = submit_transfer(state_, std::move(handles), std::move(request), std::nullopt);
      co_return co_await std::move(transfer);
    }
    // Not started yet: the guard sits in this task until the leased transfer runs it.
    Task<std::uint64_t> lease = lease_registry()->insert(std::move(*guard));
    auto transfer = leased_transfer(std::move(handles), std::move(request), std::move(lease));
    co_return co_await std::move(transfer);
  }

 private:
  using HandlesFn = std::function<Task<std::expected<ClosedRuntimeHandles, std::string>>()>;
  struct State;

  template <ClientTransferEngineRuntime R>
  static HandlesFn handles_of(R runtime) {
    return [runtime = std::move(runtime)] { return runtime.closed_sdk_runtime_handles(); };
  }
  static TransferEngineError guard_unavailable(const TransferRequest& request, std::string_view why);

  Task<TransferEngineResult<cr::ClosedRuntimeHandle>> ensure_handle(HandlesFn handles);
  static Task<TransferEngineResult<cr::ClosedRuntimeHandle>> ensure_handle_of(std::shared_ptr<State> state,
                                                                               HandlesFn handles);
  Task<TransferEngineResult<>> start_engine(cr::ClosedRuntimeHandle handle, std::uint64_t callback,
                                            bool supports_local_segment_transfer);
  Task<TransferEngineResult<>> register_segment(HandlesFn handles, LocalSegment segment);
  static Task<TransferEngineResult<cr::TransferBreakdown>> submit_transfer(std::shared_ptr<State> state,
                                                                           HandlesFn handles, TransferRequest request,
                                                                           std::optional<std::uint64_t> lease);
  Task<TransferEngineResult<cr::TransferBreakdown>> leased_transfer(HandlesFn handles, TransferRequest request,
                                                                    Task<std::uint64_t> lease);

  std::shared_ptr<State> state_;
};

}  // namespace varnok_davad::transfer_engine
