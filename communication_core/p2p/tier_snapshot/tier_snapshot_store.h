// The publication point of the current routing snapshot. The lock is held only to copy or swap the
// shared handle, so readers never wait for a snapshot to be built, and a reader keeps the snapshot
// it loaded alive while newer ones are published. Every store wakes the tasks that wait for a
// change, so nobody re-reads the snapshot on a timer.
#pragma once

#include "communication_core/p2p/tier_snapshot/tier_records.h"
#include "varnok_framework/notify_state.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace communication_core {

class TierSnapshotStore {
 public:
  explicit TierSnapshotStore(std::shared_ptr<const TierSnapshot> initial)
      : current_(std::move(initial)) {}

  std::shared_ptr<const TierSnapshot> load() const {
    std::shared_lock lock(mu_);
    return current_;
  }
  // Only the tier manager stores; the previous snapshot is released outside the lock.
  void store(std::shared_ptr<const TierSnapshot> next) {
    {
      std::unique_lock lock(mu_);
      current_.swap(next);
    }
    changed_.notify_waiters();
  }
  // From here on, each store completes the registration's next changed(). Register before reading
  // the snapshot, so that a store in between is not missed.
  varnok_framework::WatchReceiver<std::uint64_t> subscribe_changes() const {
    return changed_.register_waiter();
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const TierSnapshot> current_;
  varnok_framework::Notification changed_;
};

}  // namespace communication_core
