// The relay capability worker: one task per node that asks each relay hop, over the hop's control
// lane, which peers it can reach (message 7003, answered by 7004), repeats the question while
// answers come, and reports every answer to the tier manager as `RelayCapsUpdated` and every
// answer that was not renewed in time as `RelayCapsExpired`. The tier manager tells it which hops
// exist and over which lane each is reachable; the node core hands it the answers.
#pragma once

#include "communication_core/p2p/tier_snapshot/tier_event.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace communication_core {

namespace p2p {
class TransportHandle;
}

inline constexpr size_t kRelayCapsWorkerChannelCapacity = 4096;
// Queries per session; a session whose queries all went unanswered ends and is retried later.
inline constexpr uint32_t kRelayCapsMaxAttemptsPerSession = 3;

struct RelayCapsWorkerTiming {
  // Pause between further queries of one session.
  std::chrono::nanoseconds attempt_interval = std::chrono::seconds(1);
  // A query not answered within this counts as lost.
  std::chrono::nanoseconds attempt_timeout = std::chrono::seconds(10);
  // Next session after an answer, or after a session that got none.
  std::chrono::nanoseconds refresh_interval = std::chrono::seconds(60);
  // A report not renewed within this is expired.
  std::chrono::nanoseconds caps_ttl = std::chrono::seconds(120);
  std::chrono::nanoseconds tick_interval = std::chrono::seconds(30);
};

class RelayCapsWorker {
 public:
  // Starts the worker on the calling thread's runtime. It ends on `ShutdownWorker`, when its inbox
  // closes, or when the tier manager no longer receives. Dropping the handle leaves it running.
  static varnok_framework::JoinHandle<void> spawn(
      PeerGen self, std::shared_ptr<p2p::TransportHandle> transport,
      varnok_framework::Sender<TierEvent> tier_events,
      varnok_framework::Receiver<RelayCapsWorkerMsg> inbox, RelayCapsWorkerTiming timing = {});
};

}  // namespace communication_core
