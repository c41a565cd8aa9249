// Records the node core's rooms share: the call and response records, the routes, the dispatch
// handler, the module's construction arguments and the fast-path metric kinds.
#pragma once

#include "communication_core/p2p/core/core_error.h"
#include "communication_core/p2p/core/seams.h"
#include "communication_core/p2p/core/wire.h"
#include "varnok_davad_contract/observe_trace.h"
#include "varnok_davad_contract/surface.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace communication_core {

inline constexpr size_t kNeighbourChannelCapacity = 4096;

using RpcTransportPolicy = varnok_davad_contract::p2p::surface::RpcTransportPolicy;
using RpcCallRequestPathKind = varnok_davad_contract::p2p::surface::RpcCallRequestPathKind;
const char* policy_name(RpcTransportPolicy p);

using varnok_davad_contract::p2p::rpc::UserRpcPathKind;

enum class TransferLinkP2pState : uint8_t { Unreachable = 0, Connected = 1, Relayed = 2 };

enum class UserRpcFastPathMetricKind : uint8_t {
  BypassTransportPolicy = 0,
  BypassLaneNotDirect = 1,
  BypassRemainingHops = 2,
  BypassPeerNotReady = 3,
  BypassBackendEpochMissing = 4,
  FallbackSendNotReady = 5,
  FallbackSendError = 6,
};

using SteadyTime = std::chrono::steady_clock::time_point;

// Context of a response handed to the core: the answered request's observation and when the
// response was handed over.
struct RpcResponseObserveContext {
  InboundLocalObserve observe;
  SteadyTime created_at;
  static RpcResponseObserveContext make(InboundLocalObserve observe) {
    return {observe, std::chrono::steady_clock::now()};
  }
};

struct RpcCallRawObservedOutput {
  WireIncomingMessage message;
  uint64_t request_send_elapsed_us = 0;
  uint64_t caller_submit_ts_us = 0;
  RpcCallRequestPathKind request_path_kind = RpcCallRequestPathKind::Unknown;  // Unknown: a call to self
};

struct OutgoingRoute {
  PeerGen target;
  std::string next_hop;
  std::shared_ptr<const TierSnapshot> snapshot;
  P2pLane lane = P2pLane::Direct;
  uint8_t relay_hops = 0;
};

class P2pModule;
// Per-module state of the user-RPC layer (communication_core/p2p/user_rpc/user_rpc_dispatch.cpp).
struct UserRpcModuleState;

// A dispatch-table handler; runs on the thread that delivers the frame and must not block.
using DispatchHandler = std::function<std::expected<void, P2pError>(
    const std::string& from, P2pModule& module, const MsgPackHeadMeta& head, const Bytes& body,
    RpcTransportPolicy policy, InboundLocalObserve observe)>;

struct P2pModuleNewArg {
  std::optional<uint16_t> p2p_listen_port;
  bool disable_crossowner_ipc = false;
  bool shm_external_busy_poll = false;
  bool shm_owner_client_busy_poll = false;
  std::optional<uint16_t> user_rpc_sync_handler_thread_count;
};

}  // namespace communication_core
