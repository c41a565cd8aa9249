// The backend's lifecycle as the data path sees it. TransferBackendLifecycle packs the state and
// the epoch (the backend's generation number) into one atomic word read without a lock, beside a
// write barrier: every backend operation holds a read guard for the epoch it works on, and the
// lifecycle actor takes the write guard to wait until none is left. TransferBackendSlot is the
// authoritative copy behind an async read-write lock; whoever writes it republishes the word.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "communication_core/transfer_engine/backend.h"
#include "communication_core/transfer_engine/engine_error.h"
#include "varnok_framework/sync.h"

namespace communication_core::transfer_engine {

using varnok_framework::Task;

enum class TransferBackendLifecycleState : std::uint8_t {
  Uninitialized = 0,
  Ready = 1,
  RestartRequested = 2,
  Restarting = 3,
  Stopped = 4,
};
std::string_view debug_name(TransferBackendLifecycleState state) noexcept;

struct LifecycleSnapshot {
  std::uint64_t epoch = 0;
  TransferBackendLifecycleState state = TransferBackendLifecycleState::Uninitialized;
  bool operator==(const LifecycleSnapshot&) const = default;
};

class TransferBackendLifecycle {
 public:
  LifecycleSnapshot snapshot() const noexcept;
  // The error a caller reports for a state in which the backend is not usable; panics for Ready.
  static TransferEngineError snapshot_error(LifecycleSnapshot snapshot, std::string_view context);

  // Waits until every read guard taken before it is gone.
  Task<varnok_framework::WriteGuard> write_barrier();
  // A read guard for work on the backend of `epoch`, which may run while the lifecycle is Ready,
  // RestartRequested or Restarting at exactly that epoch.
  Task<std::expected<varnok_framework::ReadGuard, TransferEngineError>> read_for_epoch(std::uint64_t epoch,
                                                                                       std::string context);

  // Plain store, by the holder of the slot's write lock. Panics for an epoch of 2^56 or more.
  void publish(LifecycleSnapshot snapshot);
  // Replaces `expected` by `desired`; false (with `expected` updated) when the word differed.
  bool compare_exchange(LifecycleSnapshot& expected, LifecycleSnapshot desired) noexcept;

 private:
  std::shared_ptr<varnok_framework::RwLock> barrier_ = std::make_shared<varnok_framework::RwLock>();
  std::atomic<std::uint64_t> word_{0};
};

// The slot's own states (they map to Uninitialized, Ready, Restarting, Stopped).
enum class SlotState : std::uint8_t { Uninitialized = 0, Ready = 1, Restarting = 2, Stopped = 3 };

struct TransferBackendSlot {
  std::uint64_t epoch = 0;
  std::shared_ptr<TransferBackendInner> backend;  // none while not ready, and for a P2p engine
  SlotState state = SlotState::Uninitialized;

  // Restarting at exactly `epoch`: becomes Ready with `backend`. Otherwise unchanged, and the
  // backend comes back.
  std::expected<void, std::shared_ptr<TransferBackendInner>> install_if_restarting(
      std::uint64_t at, std::shared_ptr<TransferBackendInner> built);
  // Restarting at exactly `epoch`: becomes Uninitialized without a backend (true).
  bool reset_to_uninitialized_if_restarting(std::uint64_t at);
};

// The slot and the async lock that guards it (shared by the core, the fast path, the controllers
// and the actor). `slot` is read under a read guard and written under a write guard of `lock`.
struct BackendSlotCell {
  std::shared_ptr<varnok_framework::RwLock> lock = std::make_shared<varnok_framework::RwLock>();
  TransferBackendSlot slot;
};

// Rewrites the lifecycle word from the slot; called by the holder of the slot's write lock.
void publish_backend_lifecycle(TransferBackendLifecycle& lifecycle, const TransferBackendSlot& slot);

}  // namespace communication_core::transfer_engine
