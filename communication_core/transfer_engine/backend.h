// The interface of a transfer backend (the RDMA backend implements it) and of its transfer-RPC
// fast path. Every failure is the engine's TransferEngineError; BackendStopped and BackendFatal
// mean the backend itself is unusable.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "communication_core/p2p/core/seams.h"
#include "communication_core/transfer_engine/engine_error.h"
#include "communication_core/transfer_engine/engine_types.h"
#include "varnok_framework/bytes.h"
#include "varnok_framework/channel.h"

namespace communication_core::transfer_engine {

using varnok_framework::Bytes;
using varnok_framework::Task;
template <class T = void>
using EngineResult = std::expected<T, TransferEngineError>;

// A peer's segment as the backend opened it, for one peer version.
struct OpenedSegment {
  std::uint64_t token = 0;
  std::int64_t peer_start_time = 0;
  std::uint64_t peer_backend_epoch = 0;
  std::int32_t backend_peer_id = 0;
  bool operator==(const OpenedSegment&) const = default;
};

struct SubmitTransferArgs {
  std::string peer;
  bool peer_is_source = false;  // true: read from the peer into local memory
  std::uint64_t src_addr = 0;
  std::uint64_t target_addr = 0;
  std::uint64_t len = 0;
  OpenedSegment opened;
};

// A submitted transfer: its outcome arrives once on `completion`; `stats` is filled before a
// Completed outcome is sent.
struct SubmittedTransfer {
  varnok_framework::OneshotReceiver<PollOutcome> completion;
  std::shared_ptr<TransferStats> stats;
};

class TransferBackendRpcFastPathInner {
 public:
  virtual ~TransferBackendRpcFastPathInner() = default;
  // true: handed to the peer's inbox; false: not used for this message (the caller falls back).
  virtual Task<EngineResult<bool>> try_send_wire_notification(std::string peer, Bytes wire) = 0;
  // Makes the peer's inbox usable from here; called again for a peer already prepared.
  virtual Task<EngineResult<>> ensure_peer_ready(std::string peer) = 0;
  virtual EngineResult<> install_inbound_dispatch(std::shared_ptr<TransferRpcFastPathInboundDispatch> dispatch) = 0;
  // Messages received since the last poll (the caller pushes them onto the dispatch).
  virtual EngineResult<std::vector<TransferRpcFastPathInbound>> poll_wire_notifications_now() = 0;
};

class TransferBackendInner {
 public:
  virtual ~TransferBackendInner() = default;
  virtual TransferEngineType kind() const = 0;
  // The backend's fast path, valid while the backend lives; null when it has none.
  virtual TransferBackendRpcFastPathInner* rpc_fast_path() = 0;
  // One pass of background work on the calling thread; true when it did something.
  virtual EngineResult<bool> poll_background_now() { return false; }
  virtual Task<EngineResult<>> publish_local_metadata() = 0;
  virtual Task<EngineResult<>> wait_local_metadata_visible();
  virtual Task<EngineResult<>> register_local_segment(LocalSegmentBinding binding, std::string member_id) = 0;
  virtual Task<EngineResult<>> unregister_local_segment(LocalSegmentBinding binding) = 0;
  // The backend's handle of the peer's remote segment.
  virtual Task<EngineResult<std::int32_t>> open_peer_segment(std::string peer) = 0;
  virtual Task<EngineResult<>> invalidate_cached_peer(std::string peer) = 0;
  // Holds the lifecycle's read_for_epoch for as long as the submission lasts.
  virtual Task<EngineResult<SubmittedTransfer>> submit_transfer(SubmitTransferArgs args) = 0;
  virtual Task<EngineResult<>> shutdown() = 0;
};

}  // namespace communication_core::transfer_engine
