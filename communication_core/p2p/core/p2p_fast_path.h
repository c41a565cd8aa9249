// The node core's use of the transfer engine's RPC fast path: whether an outgoing frame may take it
// (policy, readiness and backend epoch of the next hop), the direct send with its metrics and its
// report of a peer whose fast path failed, and the inbound dispatch of frames the engine received.
#pragma once

#include "communication_core/p2p/core/p2p_types.h"
#include "varnok_framework/sync.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace communication_core {

class P2pModule;

class RpcFastPath {
 public:
  // One frame offered to the fast path, with what decides whether it may take it.
  struct Offer {
    std::optional<uint64_t> transfer_backend_epoch;  // the hop's current backend epoch
    std::string_view self_label;                     // names this node in log lines
    PeerGen target;                                   // the hop the engine sends to
    std::string_view to;                              // the addressee, for log lines
    uint64_t task_id = 0;
    uint64_t metric_bytes = 0;
    std::optional<Bytes> wire;
    uint32_t msg_id = 0;
    RpcTransportPolicy policy = RpcTransportPolicy::ForceTransport;
    P2pLane lane = P2pLane::Direct;
    bool transfer_rpc_ready = false;
    bool record_user_rpc_metric = false;
    uint8_t remaining_hops = 0;
  };

  explicit RpcFastPath(P2pModule& module) : module_(module) {}

  // Takes the engine's fast path once; panics on a second one.
  void attach(std::shared_ptr<TransferRpcFastPath> fast_path);
  // The backend epoch the frame went out under, or none when it must take a transport lane.
  Task<std::optional<uint64_t>> try_send(Offer offer);
  // True when the offer must go by transport, which is recorded as try_send records it; try_send
  // asks this first.
  bool bypass(const Offer& offer);
  // Starts the inbound dispatch task once a fast path is attached; later calls do nothing.
  std::expected<void, P2pError> maybe_start_inbound_dispatch();

 private:
  // Dispatches what the engine received until shutdown or the module's end.
  static Task<void> inbound_dispatch_loop(std::weak_ptr<P2pModule> module,
                                          std::shared_ptr<TransferRpcFastPathInboundDispatch> inbound);

  P2pModule& module_;
  varnok_framework::OnceCell<std::shared_ptr<TransferRpcFastPath>> fast_path_;
  std::atomic<bool> dispatch_started_{false};
};

}  // namespace communication_core
