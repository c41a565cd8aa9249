// Route resolution of the node core: the lane or relay path to a peer's current run in the routing
// snapshot. When a run has no route yet, the first caller for that (this run, peer run) pair waits,
// until a snapshot gives it one or the deadline passes, once: later callers of a pair whose wait
// is done fail at once instead of waiting again.
#pragma once

#include "communication_core/p2p/core/p2p_types.h"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace communication_core {

class P2pModule;

class OutgoingRouter {
 public:
  explicit OutgoingRouter(P2pModule& module) : module_(module) {}

  Task<std::expected<OutgoingRoute, P2pError>> resolve(std::string target_id, SteadyTime deadline);
  // The target's own ready lane in the current snapshot (shared memory first), without waiting;
  // nothing when it has none (a relay route, no route yet, an unknown target).
  std::optional<OutgoingRoute> ready_lane_route(const std::string& target_id) const;
  // Gates kept, done or waiting.
  size_t gate_count() const;

 private:
  struct FirstRouteGate;
  // Waits on snapshot changes until the pair has a route, its target run is no longer current or
  // the deadline passes; only the pair's first caller waits.
  Task<void> maybe_wait_first_route_ready_once(PeerGen local, PeerGen target, SteadyTime deadline);

  P2pModule& module_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<FirstRouteGate>> gates_;
};

}  // namespace communication_core
