// The lifecycle actor: the one task that starts, restarts and stops the backend. It owns every
// transition of the backend slot and the lifecycle word; on each it tells the warm-up and the
// segment-prepare controllers, reports the engine's state and consecutive start failures to the
// cluster manager and keeps "transfer_backend_epoch" of this node's metadata equal to the epoch of
// the running backend. Restart attempts that fail back off 1 s, 2 s, 4 s ... 30 s (plus up to
// 500 ms), while the actor keeps answering commands.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "communication_core/transfer_engine/backend_build.h"
#include "communication_core/transfer_engine/lifecycle_actor_handle.h"
#include "communication_core/transfer_engine/rpc_warmup.h"
#include "communication_core/transfer_engine/segment_prepare.h"

namespace communication_core::transfer_engine {

struct LifecycleActorParts {
  std::shared_ptr<TransferBackendLifecycle> lifecycle;
  std::shared_ptr<BackendSlotCell> slot;
  std::shared_ptr<ClientInitParamsCell> params;
  std::shared_ptr<OpenSegmentManager> open_segments;
  std::shared_ptr<LocalSegmentBindingCell> binding;
  std::shared_ptr<ClientTransferRpcWarmupController> warmup;
  std::shared_ptr<ClientTransferSegmentPrepareController> prepare;
  BackendBuildContext build;  // also the runtime (cluster manager) and the shutdown poller
};

// Runs until the engine stops: a Shutdown command, the framework's shutdown, or the closing of
// the command channel.
Task<void> run_transfer_lifecycle_actor(LifecycleActorParts parts,
                                        varnok_framework::Receiver<TransferLifecycleCommand> commands);

// Moves the slot to Stopped at epoch + 1 and hands out the backend it held, after every data-path
// operation of the old epoch has finished. Used by the actor and by a close without an actor.
Task<std::shared_ptr<TransferBackendInner>> stop_backend_inner(BackendSlotCell& slot, TransferBackendLifecycle& lifecycle,
                                                               OpenSegmentManager& open_segments);

// Awaits the backend's shutdown, logging a failure with `context`.
Task<void> shutdown_backend_quietly(std::string context, std::shared_ptr<TransferBackendInner> backend);

class TransferBackendRestartBackoff {
 public:
  // The current delay plus 0 to 500 ms; the delay then doubles up to 30 s.
  std::chrono::milliseconds next_sleep_duration();

 private:
  std::chrono::milliseconds delay_{1000};
};

}  // namespace communication_core::transfer_engine
