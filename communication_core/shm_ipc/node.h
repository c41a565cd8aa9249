// A node is one process's presence under an IPC root: a monitor file on which the process holds
// a POSIX write lock for as long as the node lives (visible in /proc/locks), and a directory with
// the node's service tags and port segments. Services are opened through a node; a node whose
// process died is found by its unlocked monitor and removed by `cleanup_dead_nodes`.
#pragma once

#include "communication_core/shm_ipc/config.h"
#include "communication_core/shm_ipc/event.h"
#include "communication_core/shm_ipc/ipc_error.h"
#include "communication_core/shm_ipc/pubsub.h"

#include <cstddef>
#include <memory>

namespace varnok_shm_ipc {

namespace detail {
struct NodeState;
}

class Node {
 public:
  // Creates the root layout (owner-only) when missing and a fresh node in it.
  static IpcResult<Node> create(const Config& config);

  const UniqueId& id() const;
  const Config& config() const;

  IpcResult<PubSubService> open_or_create_pubsub(const ServiceName& name,
                                                 const PubSubSettings& settings) const;
  IpcResult<PubSubService> open_pubsub(const ServiceName& name) const;
  IpcResult<EventService> open_or_create_event(const ServiceName& name,
                                               const EventSettings& settings) const;
  IpcResult<EventService> open_event(const ServiceName& name) const;

 private:
  std::shared_ptr<detail::NodeState> state_;
};

// Whether a complete service of that pattern and name exists under the root.
IpcResult<bool> service_exists(const Config& config, const ServiceName& name,
                               MessagingPattern pattern);

struct CleanupReport {
  std::size_t cleanups = 0;         // dead nodes removed
  std::size_t failed_cleanups = 0;  // dead nodes whose removal failed
};

// Removes every node under the root whose process is gone: its ports leave the registries of its
// services (a service left without nodes is removed), then its directory and monitor. Nodes of
// the calling process are never touched. Safe to run from several processes at once.
CleanupReport cleanup_dead_nodes(const Config& config);

}  // namespace varnok_shm_ipc
