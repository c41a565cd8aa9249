// Turning the desired parameters into a running backend, once per start or restart attempt of the
// lifecycle actor: wait until peers have confirmed this node's address (or shutdown), create the
// backend of the configured kind, connect it to the fast path's inbound dispatch, re-register the
// local segment, publish the backend's metadata and this node's transfer-ready record. The
// resulting backend goes back to the actor, which installs it; the slot is never touched here.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "communication_core/transfer_engine/client_params.h"
#include "communication_core/transfer_engine/engine_runtime.h"
#include "communication_core/transfer_engine/rpc_fast_path.h"
#include "varnok_framework/shutdown.h"

namespace communication_core::transfer_engine {

// The local segment the host registered. Whoever builds or installs a backend, or registers or
// unregisters the segment, holds `mutex` for the whole operation; `current()` is the binding as
// last set, for readers that must not wait on the mutex.
class LocalSegmentBindingCell {
 public:
  std::shared_ptr<varnok_framework::AsyncMutex> mutex = std::make_shared<varnok_framework::AsyncMutex>();
  // Under a guard of `mutex`.
  const std::optional<LocalSegmentBinding>& binding() const { return binding_; }
  void set(std::optional<LocalSegmentBinding> binding);
  std::optional<LocalSegmentBinding> current() const;

 private:
  std::optional<LocalSegmentBinding> binding_;
  mutable std::mutex current_mu_;
  std::optional<LocalSegmentBinding> current_;
};

// What the RDMA backend is built from.
struct XeltBackendArgs {
  std::string instance_name;
  std::vector<std::string> metadata_endpoints;
  std::optional<std::string> rdma_device_names;
  std::string member_ext_prefix;
  std::shared_ptr<TransferBackendLifecycle> lifecycle;
  std::uint64_t epoch = 0;
};

// Creates the RDMA backend; absent from a build without one.
class TransferBackendFactory {
 public:
  virtual ~TransferBackendFactory() = default;
  virtual Task<EngineResult<std::shared_ptr<TransferBackendInner>>> create_xelt(XeltBackendArgs args) = 0;
};

struct BackendBuildContext {
  std::shared_ptr<ClientTransferEngineRuntime> runtime;
  std::shared_ptr<ClientTransferRpcFastPathHandle> fast_path;
  std::shared_ptr<TransferBackendLifecycle> lifecycle;
  std::shared_ptr<TransferBackendFactory> factory;  // null: no RDMA backend in this build
  // Ends the wait for the accessible address.
  varnok_framework::ShutdownPoller poller;
};

// The metadata endpoints of `metadata_uri`: split at ",", trimmed, empty pieces dropped.
std::vector<std::string> parse_metadata_endpoints(std::string_view metadata_uri);

// The wait for this member's accessible address in its current generation, ended by the engine's
// shutdown. A build other than P2p waits for it before it takes the binding mutex: the wait can
// last until the engine closes, and the segment's unregistering, which comes before that close,
// needs the mutex.
Task<EngineResult<>> wait_accessible_self_ip(const BackendBuildContext& ctx);

// A backend, none for a P2p engine, or the build's error; a build other than P2p has waited for
// the accessible address first. `binding` is read by the caller, which holds the binding mutex for
// the whole call.
Task<EngineResult<std::shared_ptr<TransferBackendInner>>> build_backend(const BackendBuildContext& ctx,
                                                                        std::optional<LocalSegmentBinding> binding,
                                                                        ClientInitParams params, std::uint64_t epoch);

}  // namespace communication_core::transfer_engine
