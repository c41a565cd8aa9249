// The library objects that runtime requests build and drive, seen by the dispatcher through small
// interfaces: a cluster manager, a P2P module, a transfer engine and the two member streams, and
// the factory that builds them. The node core, transports and membership supply the
// implementations; without a factory every construct is answered RuntimeUnavailable.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "varnok_davad_closed_sdk/closed_runtime.h"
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

class CoreP2pModule {
 public:
  virtual ~CoreP2pModule() = default;
  virtual Task<CallResult<cr::ClosedRuntimeP2pResponse>> call(cr::ClosedRuntimeP2pCall call) = 0;
  // The module's shutdown; the error is its display text.
  virtual Task<std::expected<void, std::string>> shutdown() = 0;
};

class CoreTransferEngine {
 public:
  virtual ~CoreTransferEngine() = default;
  virtual Task<CallResult<cr::ClosedRuntimeTransferEngineResponse>> call(
      cr::ClosedRuntimeTransferEngineCall call) = 0;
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
