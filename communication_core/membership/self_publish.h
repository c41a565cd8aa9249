// Publication of the member's own record ("self_member_publish"): every change of the record is a
// new revision; a flush puts the newest one under the member's lease at once, and the actor keeps
// retrying a revision that failed, with a doubling delay up to 5 s.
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

struct SelfMemberPublishRuntime {
  uint64_t revision_counter = 0;
  uint64_t dirty_revision = 0;
  uint64_t published_revision = 0;
  uint64_t retry_delay_ms = 200;
  // The current delay; the next one doubles up to 5000 ms.
  uint64_t next_retry_delay_ms();
};

class SelfMemberPublisher {
 public:
  explicit SelfMemberPublisher(ClusterManager& cm) : cm_(cm) {}

  // Publishes the newest revision now when the record changed, or when an earlier revision is
  // still unpublished; a failure is also left to the actor's retries.
  Task<std::expected<void, ClusterError>> flush(bool changed);
  // Starts the actor once.
  void start();

 private:
  uint64_t mark_changed();
  std::optional<uint64_t> dirty_revision() const;
  Task<std::expected<void, ClusterError>> publish_revision_once(uint64_t revision);
  Task<void> loop(std::shared_ptr<ClusterManager> keep);

  ClusterManager& cm_;
  mutable std::shared_mutex mu_;
  SelfMemberPublishRuntime state_;
  std::shared_ptr<varnok_framework::Notify> notify_ = std::make_shared<varnok_framework::Notify>();
  std::shared_ptr<varnok_framework::AsyncMutex> flush_lock_ = std::make_shared<varnok_framework::AsyncMutex>();
  std::mutex task_mu_;
  std::optional<SpawnedTask> task_;
};

}  // namespace communication_core::membership
