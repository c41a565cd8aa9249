// ClientTransferEngine: the KV framework's module that owns this process's side of the
// communication library's transfer engine (an owner client's and the master's). It holds the
// module-side facade, builds the runtime adapter through which the library calls back into the KV
// client, and at its init step makes sure the library's engine exists, registers the adapter with
// it and starts it. It registers and unregisters the owner's segment for the segment pool, moves
// one range per call without touching the bytes, and drops the library's engine at shutdown.
//
// Nothing here copies payload bytes: addresses, lengths and lease handles cross to the library.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "varnok_davad/transfer_engine.h"
#include "varnok_kv/client_seg_pool/views.h"
#include "varnok_kv/client_transfer_engine/runtime_adapter.h"
#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::client_transfer_engine {

// WriteFromLocal: the source is local, the target on the peer (a put). ReadToLocal: the source is
// on the peer, the target local (a get).
enum class TransferDirection : std::uint8_t { WriteFromLocal = 0, ReadToLocal = 1 };

class ClientTransferEngine final : public varnok_framework::LogicalModule<ClientTransferEngineView, KvError> {
 public:
  // Never fails; contacts nothing.
  static Task<std::expected<std::shared_ptr<ClientTransferEngine>, KvError>> construct(cr::ClientTransferEngineNewArg arg);

  // Panics "ClientTransferEngine view attached twice" on a second call.
  void attach_view(ClientTransferEngineView view) override;
  // The adapter over the attached view; panics before attach_view.
  ClientTransferRuntimeAdapter runtime() const;

  // The library's engine, the host callback and the engine's start (on the master the callback
  // refuses local segment transfers).
  Task<std::expected<void, KvError>> init2_for_init_dag();
  Task<std::expected<void, KvError>> register_local_segment(std::uint64_t base, std::uint64_t len);
  // Succeeds without a call when the library's engine was never created.
  Task<std::expected<void, KvError>> unregister_local_segment(std::uint64_t base, std::uint64_t len);

  // Moves `len` bytes between `src_addr` and `target_addr`; `peer_id` names the member holding the
  // remote side, none when both are local. The local side is leased to the library for the
  // transfer: with `local_guard`, or with a guard taken for the local address where this node does
  // local segment transfers (a transfer whose local address cannot be guarded fails). One attempt.
  Task<std::expected<cr::TransferBreakdown, KvError>> transfer_data_no_copy(
      std::optional<std::string> peer_id, std::uint64_t src_addr, std::uint64_t target_addr, std::uint64_t len,
      std::optional<client_seg_pool::ClientCpuMemReadGuard> local_guard, TransferDirection direction);

  // Drops the library's engine, if any; always succeeds.
  Task<HookResult> shutdown() override;

  const varnok_davad::transfer_engine::ClientTransferEngineCore& facade() const { return facade_; }

  explicit ClientTransferEngine(cr::ClientTransferEngineNewArg arg) : facade_(std::move(arg)) {}

 private:
  varnok_davad::transfer_engine::ClientTransferEngineCore facade_;
  varnok_framework::OnceCell<ClientTransferEngineView> view_;
};

}  // namespace varnok_kv::client_transfer_engine
