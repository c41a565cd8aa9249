// The lifecycle actor's command channel and the cheap handle everyone else holds: ask for a start
// (and wait for its outcome), ask for a reconcile (never waits; at most one per Ready epoch), or
// stop the engine.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "communication_core/transfer_engine/backend.h"
#include "communication_core/transfer_engine/lifecycle.h"
#include "varnok_framework/channel.h"

namespace communication_core::transfer_engine {

struct TransferLifecycleCommand {
  struct EnsureStarted {
    varnok_framework::OneshotSender<EngineResult<>> reply;
  };
  struct Reconcile {
    std::string reason;
  };
  struct Shutdown {
    varnok_framework::OneshotSender<std::monostate> reply;
  };
  std::variant<EnsureStarted, Reconcile, Shutdown> value;
};

inline constexpr std::size_t kLifecycleCommandCapacity = 8;

class TransferLifecycleActorHandle {
 public:
  TransferLifecycleActorHandle(varnok_framework::Sender<TransferLifecycleCommand> tx,
                               std::shared_ptr<TransferBackendLifecycle> lifecycle)
      : tx_(std::move(tx)), lifecycle_(std::move(lifecycle)) {}

  // From Ready only: marks RestartRequested and queues a Reconcile; a full or closed queue puts
  // the word back to Ready and drops the request with a warning.
  void request_reconcile(std::string reason) const;
  // The outcome of the actor's start; CreateEngineFailed when the actor is gone or drops the reply.
  Task<EngineResult<>> ensure_started_if_needed() const;
  // Completes once the actor has stopped the engine, or at once when it is gone.
  Task<void> shutdown() const;

 private:
  varnok_framework::Sender<TransferLifecycleCommand> tx_;
  std::shared_ptr<TransferBackendLifecycle> lifecycle_;
};

}  // namespace communication_core::transfer_engine
