#include "communication_core/transfer_engine/lifecycle_actor_handle.h"

#include "communication_core/transfer_engine/engine_log.h"

namespace communication_core::transfer_engine {

namespace vf = varnok_framework;
using State = TransferBackendLifecycleState;

void TransferLifecycleActorHandle::request_reconcile(std::string reason) const {
  auto current = lifecycle_->snapshot();
  for (;;) {
    if (current.state != State::Ready) {
      VARNOK_EVENT(Level::Debug, kLogTarget,
                   VARNOK_FIELDS(kv("reason", reason), kv("lifecycle_state", debug_name(current.state)),
                                 kv("lifecycle_epoch", current.epoch)),
                   "transfer backend reconcile skipped because lifecycle is not accepting new fast path work");
      return;
    }
    if (lifecycle_->compare_exchange(current, {current.epoch, State::RestartRequested})) break;
  }
  const LifecycleSnapshot requested{current.epoch, State::RestartRequested};
  TransferLifecycleCommand command{TransferLifecycleCommand::Reconcile{reason}};
  auto queued = tx_.try_send(std::move(command));
  if (queued) return;
  // Undo the mark unless the word moved on meanwhile.
  auto expected = requested;
  while (!lifecycle_->compare_exchange(expected, {requested.epoch, State::Ready}) && expected == requested) {
  }
  const bool full = queued.error().kind == vf::TrySendError<TransferLifecycleCommand>::Kind::Full;
  VARNOK_EVENT(Level::Warn, kLogTarget, VARNOK_FIELDS(kv("reason", reason)),
               "{}", full ? "transfer lifecycle actor queue is full; dropped reconcile signal"
                          : "transfer lifecycle actor queue is closed; dropped reconcile signal");
}

Task<EngineResult<>> TransferLifecycleActorHandle::ensure_started_if_needed() const {
  auto [reply_tx, reply_rx] = vf::oneshot<EngineResult<>>();
  TransferLifecycleCommand command{TransferLifecycleCommand::EnsureStarted{std::move(reply_tx)}};
  auto sent = co_await tx_.send(std::move(command));
  if (!sent) {
    co_return std::unexpected(TransferEngineError::create_engine_failed(
        "transfer lifecycle actor ensure_started_if_needed send failed: channel closed"));
  }
  auto reply = co_await reply_rx.recv();
  if (!reply) {
    co_return std::unexpected(
        TransferEngineError::create_engine_failed("transfer lifecycle actor ensure_started_if_needed response dropped"));
  }
  co_return std::move(*reply);
}

Task<void> TransferLifecycleActorHandle::shutdown() const {
  auto [reply_tx, reply_rx] = vf::oneshot<std::monostate>();
  TransferLifecycleCommand command{TransferLifecycleCommand::Shutdown{std::move(reply_tx)}};
  auto sent = co_await tx_.send(std::move(command));
  if (!sent) co_return;
  auto reply = co_await reply_rx.recv();
  (void)reply;
}

}  // namespace communication_core::transfer_engine
