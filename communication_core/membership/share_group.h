// The member's share-group binding: its share-group key, bound to the owner's lease so that it goes
// with the owner's registration, kept in line with the wanted binding by "share_group_reconcile".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "communication_core/membership/membership_types.h"
#include "varnok_framework/sync.h"

namespace communication_core::membership {

struct ShareGroupBindingState {
  std::optional<ShareGroupOwnerRef> desired;
  std::optional<ShareGroupOwnerRef> applied;
  uint64_t retry_delay_ms = 200;
};

class ShareGroupBinding {
 public:
  explicit ShareGroupBinding(ClusterManager& cm) : cm_(cm) {}

  // Records the binding in the own record and applies it once; when that fails the reconcile task
  // keeps trying.
  Task<std::expected<void, ClusterError>> set(ShareGroupOwnerRef owner);
  // Starts the reconcile task once; stop() cancels it.
  void start();
  void stop();
  // Removes the applied and the wanted key (leave).
  Task<std::expected<void, ClusterError>> cleanup_on_leave();

 private:
  Task<std::expected<void, ClusterError>> reconcile_once();
  Task<std::expected<int64_t, ClusterError>> resolve_owner_lease(const ShareGroupOwnerRef& owner);
  Task<std::expected<void, ClusterError>> put_member_key(const ShareGroupOwnerRef& owner, int64_t lease);
  Task<std::expected<void, ClusterError>> delete_member_key(const ShareGroupOwnerRef& owner);
  Task<void> loop(std::shared_ptr<ClusterManager> keep);

  ClusterManager& cm_;
  mutable std::shared_mutex mu_;
  ShareGroupBindingState state_;
  std::shared_ptr<varnok_framework::Notify> notify_ = std::make_shared<varnok_framework::Notify>();
  std::mutex task_mu_;
  std::optional<SpawnedTask> task_;
};

}  // namespace communication_core::membership
