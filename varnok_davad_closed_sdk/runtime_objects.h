// The library objects that runtime requests build and drive, seen by the dispatcher through small
// interfaces: a cluster manager, a P2P module, a transfer engine and the two member streams, and
// the factory that builds them. The node core, transports and membership supply the
// implementations; without a factory every construct is answered RuntimeUnavailable.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "varnok_davad_closed_sdk/closed_runtime.h"
#include "varnok_davad_contract/p2p_error.h"
#include "varnok_davad_contract/wire.h"
#include "varnok_framework/runtime.h"

namespace varnok_davad_closed_sdk {

namespace cr = varnok_davad_contract::closed_runtime;
template <class T>
using CallResult = std::expected<T, cr::ClosedRuntimeError>;
using varnok_framework::Task;

class CoreClusterEventStream {
 public:
  virtual ~CoreClusterEventStream() = default;
  // Waits for the next item: an event, a lag notice, or Closed once the source has ended.
  virtual Task<CallResult<cr::ClosedRuntimeClusterEventStreamItem>> next() = 0;
};

class CoreRdmaResolvedConfigStream {
 public:
  virtual ~CoreRdmaResolvedConfigStream() = default;
  // Waits for a configuration this stream has not reported yet, or Closed.
  virtual Task<CallResult<cr::ClosedRuntimeClusterRdmaResolvedConfigStreamItem>> next() = 0;
};

class CoreClusterManager {
 public:
  virtual ~CoreClusterManager() = default;
  // Every call except the two that open a stream.
  virtual Task<CallResult<cr::ClosedRuntimeClusterManagerResponse>> call(
      cr::ClosedRuntimeClusterManagerCall call) = 0;
  virtual CallResult<std::shared_ptr<CoreClusterEventStream>> open_event_stream() = 0;
  virtual CallResult<std::shared_ptr<CoreRdmaResolvedConfigStream>> open_rdma_resolved_config_stream() = 0;
  // Stops the manager's own tasks (its runtime context); does not leave the cluster.
  virtual Task<void> shutdown() = 0;
};

// One raw peer call as the raw fast path hands it to the P2P module.
struct RawCallRequest {
  std::string node;
  varnok_davad_contract::p2p::wire::WireMessageBody body;
  std::optional<std::chrono::milliseconds> timeout;  // none: the module's default
  std::uint32_t msg_id = 0;
  cr::RpcTransportPolicy transport_policy = cr::RpcTransportPolicy::AllowTransferRpcFastPath;
};

using RawCallResponse = cr::CallRawObservedOutput;

// One raw response; the hop is already chosen.
struct RawResponseRequest {
  std::string logical_target;
  std::string next_hop;
  varnok_davad_contract::p2p::wire::WireMessageBody body;
  std::uint64_t task_id = 0;
  std::uint32_t msg_id = 0;
  cr::RpcTransportPolicy transport_policy = cr::RpcTransportPolicy::AllowTransferRpcFastPath;
  // The answered request's observation in the module's nine-stamp form.
  std::array<std::int64_t, 9> request_observe{};
};

class CoreP2pModule {
 public:
  virtual ~CoreP2pModule() = default;
  virtual Task<CallResult<cr::ClosedRuntimeP2pResponse>> call(cr::ClosedRuntimeP2pCall call) = 0;
  // The runtime of the module's runtime context (raw calls and responses run there); null once the
  // context is gone.
  virtual std::shared_ptr<varnok_framework::Runtime> context_runtime() = 0;
  virtual Task<std::expected<RawCallResponse, varnok_davad_contract::p2p::P2pError>> call_raw_observed(
      RawCallRequest request) = 0;
  // The form of call_raw_observed tried first, without a task: when the request can leave now on
  // the calling thread, `done` (moved from only then) runs once where the call ends (the thread
  // that receives the response, the deadline sweep, or at once after a failed send) and the answer
  // is true. A module that cannot says false.
  using RawCallDone =
      std::move_only_function<void(std::expected<RawCallResponse, varnok_davad_contract::p2p::P2pError>)>;
  virtual bool try_call_raw_observed_direct(const RawCallRequest&, RawCallDone&) { return false; }
  virtual Task<std::expected<void, varnok_davad_contract::p2p::P2pError>> send_response_raw(
      RawResponseRequest request) = 0;
  // The form of send_response_raw tried first, without a task: the outcome when the response could
  // be sent (or failed for good) on the calling thread; nothing leaves the work to
  // send_response_raw. A module that cannot says nothing.
  virtual std::optional<std::expected<void, varnok_davad_contract::p2p::P2pError>> try_send_response_raw_direct(
      const RawResponseRequest&) {
    return std::nullopt;
  }
  // Whether this node and `peer` share a share group in the current routing snapshot.
  virtual bool same_share_group_as_self(std::string_view peer) = 0;
  // The module's shutdown; the error is its display text.
  virtual Task<std::expected<void, std::string>> shutdown() = 0;
};

// What the dispatcher tells an engine about one call: the engine's raw id and the host's
// open-runtime callback to use (the one an Init2ForInitDag carries; for other calls the one the
// registry keeps, absent before a successful Init2ForInitDag).
struct TransferEngineCallContext {
  std::uint64_t engine_raw = 0;
  std::optional<std::uint64_t> open_runtime_callback;
};

class CoreTransferEngine {
 public:
  virtual ~CoreTransferEngine() = default;
  virtual Task<CallResult<cr::ClosedRuntimeTransferEngineResponse>> call(cr::ClosedRuntimeTransferEngineCall call,
                                                                         TransferEngineCallContext context) = 0;
  // Stops the backend; failures are the engine's to log.
  virtual Task<void> close() = 0;
};

class CoreObjectFactory {
 public:
  virtual ~CoreObjectFactory() = default;
  virtual Task<CallResult<std::shared_ptr<CoreClusterManager>>> construct_cluster_manager(
      cr::ClusterManagerNewArg arg) = 0;
  virtual Task<CallResult<std::shared_ptr<CoreP2pModule>>> construct_p2p_module(
      std::shared_ptr<CoreClusterManager> cluster_manager, cr::P2pModuleNewArg arg) = 0;
  virtual Task<CallResult<std::shared_ptr<CoreTransferEngine>>> construct_transfer_engine(
      std::shared_ptr<CoreClusterManager> cluster_manager, std::shared_ptr<CoreP2pModule> p2p_module,
      cr::ClientTransferEngineNewArg arg) = 0;
};

}  // namespace varnok_davad_closed_sdk
