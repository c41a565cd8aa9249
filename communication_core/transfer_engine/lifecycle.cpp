#include "communication_core/transfer_engine/lifecycle.h"

#include <fmt/format.h>

#include "varnok_framework/panic.h"

namespace communication_core::transfer_engine {

namespace {
using State = TransferBackendLifecycleState;

constexpr std::uint64_t kMaxEpoch = (std::uint64_t{1} << 56) - 1;

std::uint64_t pack(LifecycleSnapshot s) {
  if (s.epoch > kMaxEpoch) varnok_framework::panic(fmt::format("transfer backend lifecycle epoch overflow: {}", s.epoch));
  return (s.epoch << 8) | static_cast<std::uint64_t>(s.state);
}

LifecycleSnapshot unpack(std::uint64_t word) {
  const auto state = static_cast<std::uint8_t>(word & 0xff);
  if (state > static_cast<std::uint8_t>(State::Stopped)) {
    varnok_framework::panic(fmt::format("unknown transfer backend lifecycle state: {}", state));
  }
  return {word >> 8, static_cast<State>(state)};
}

bool usable_at(LifecycleSnapshot s, std::uint64_t epoch) {
  return s.epoch == epoch && (s.state == State::Ready || s.state == State::RestartRequested || s.state == State::Restarting);
}

TransferEngineError refusal(LifecycleSnapshot s, std::uint64_t epoch, std::string_view context) {
  if (s.state == State::Ready) {
    return TransferEngineError::backend_restarting(fmt::format(
        "{}: transfer backend was replaced while the operation waited (expected_epoch={}, actual_epoch={})", context,
        epoch, s.epoch));
  }
  return TransferBackendLifecycle::snapshot_error(s, context);
}
}  // namespace

std::string_view debug_name(TransferBackendLifecycleState state) noexcept {
  switch (state) {
    case State::Uninitialized: return "Uninitialized";
    case State::Ready: return "Ready";
    case State::RestartRequested: return "RestartRequested";
    case State::Restarting: return "Restarting";
    case State::Stopped: return "Stopped";
  }
  return "Unknown";
}

LifecycleSnapshot TransferBackendLifecycle::snapshot() const noexcept {
  return unpack(word_.load(std::memory_order_acquire));
}

TransferEngineError TransferBackendLifecycle::snapshot_error(LifecycleSnapshot s, std::string_view context) {
  switch (s.state) {
    case State::Uninitialized:
      return TransferEngineError::backend_stopped(
          fmt::format("{}: transfer backend is not started (epoch={})", context, s.epoch));
    case State::RestartRequested:
      return TransferEngineError::backend_restarting(
          fmt::format("{}: transfer backend restart has been requested (epoch={})", context, s.epoch));
    case State::Restarting:
      return TransferEngineError::backend_restarting(
          fmt::format("{}: transfer backend is restarting (epoch={})", context, s.epoch));
    case State::Stopped:
      return TransferEngineError::backend_stopped(
          fmt::format("{}: transfer backend is stopped (epoch={})", context, s.epoch));
    case State::Ready: break;
  }
  varnok_framework::panic("snapshot_error called for ready transfer backend state");
}

Task<varnok_framework::WriteGuard> TransferBackendLifecycle::write_barrier() { return barrier_->write(); }

Task<std::expected<varnok_framework::ReadGuard, TransferEngineError>> TransferBackendLifecycle::read_for_epoch(
    std::uint64_t epoch, std::string context) {
  const auto before = snapshot();
  if (!usable_at(before, epoch)) co_return std::unexpected(refusal(before, epoch, context));
  auto guard = co_await barrier_->read();
  const auto after = snapshot();
  if (!usable_at(after, epoch)) co_return std::unexpected(refusal(after, epoch, context));
  co_return std::move(guard);
}

void TransferBackendLifecycle::publish(LifecycleSnapshot s) { word_.store(pack(s), std::memory_order_release); }

bool TransferBackendLifecycle::compare_exchange(LifecycleSnapshot& expected, LifecycleSnapshot desired) noexcept {
  std::uint64_t word = pack(expected);
  const bool swapped = word_.compare_exchange_strong(word, pack(desired), std::memory_order_acq_rel);
  if (!swapped) expected = unpack(word);
  return swapped;
}

std::expected<void, std::shared_ptr<TransferBackendInner>> TransferBackendSlot::install_if_restarting(
    std::uint64_t at, std::shared_ptr<TransferBackendInner> built) {
  if (state != SlotState::Restarting || epoch != at) return std::unexpected(std::move(built));
  backend = std::move(built);
  state = SlotState::Ready;
  return {};
}

bool TransferBackendSlot::reset_to_uninitialized_if_restarting(std::uint64_t at) {
  if (state != SlotState::Restarting || epoch != at) return false;
  backend.reset();
  state = SlotState::Uninitialized;
  return true;
}

void publish_backend_lifecycle(TransferBackendLifecycle& lifecycle, const TransferBackendSlot& slot) {
  State state = State::Uninitialized;
  switch (slot.state) {
    case SlotState::Uninitialized: state = State::Uninitialized; break;
    case SlotState::Ready: state = State::Ready; break;
    case SlotState::Restarting: state = State::Restarting; break;
    case SlotState::Stopped: state = State::Stopped; break;
  }
  lifecycle.publish({slot.epoch, state});
}

}  // namespace communication_core::transfer_engine
