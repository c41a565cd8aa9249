// Event notification between processes: a listener owns a mapped word that notifiers set bits in
// and wake through a futex; a wait set sleeps on several listeners at once. A notifier makes the
// futex call only when a listener sleeps, so a caller that spins on pending() first saves both
// sides a system call.
#pragma once

#include "communication_core/shm_ipc/config.h"
#include "communication_core/shm_ipc/ipc_error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace varnok_shm_ipc {

namespace detail {
class ServiceState;
struct NotifierState;
struct ListenerState;
}  // namespace detail

// Event ids 0..63.
struct EventId {
  std::uint32_t value = 0;
  bool operator==(const EventId&) const = default;
};

struct EventSettings {
  std::uint32_t max_notifiers = 16;
  std::uint32_t max_listeners = 16;
  std::uint32_t max_nodes = 36;
};

class Notifier {
 public:
  const UniqueId& id() const;
  // Rings every listener of the service; returns how many it reached.
  IpcResult<std::size_t> notify(EventId event = {});

 private:
  friend class EventService;
  std::shared_ptr<detail::NotifierState> state_;
};

class Listener {
 public:
  const UniqueId& id() const;
  // Takes one pending event without blocking.
  std::optional<EventId> try_wait_one();
  // Takes every pending event without blocking.
  std::vector<EventId> try_wait_all();
  // Waits for an event at most `timeout` (forever when nullopt).
  std::optional<EventId> timed_wait_one(std::optional<std::chrono::nanoseconds> timeout);

 private:
  friend class EventService;
  friend class WaitSet;
  std::shared_ptr<detail::ListenerState> state_;
};

// Waits on the attached listeners until one has a pending event or the timeout passes.
class WaitSet {
 public:
  // Returns the attachment's index.
  IpcResult<std::size_t> attach(const Listener& listener);
  // The indexes of the attachments with pending events; empty when the timeout passed first.
  IpcResult<std::vector<std::size_t>> wait(std::optional<std::chrono::nanoseconds> timeout);
  // Whether an attached listener has a pending event, without taking it or blocking: what a
  // caller spinning before wait() polls.
  bool pending() const;

 private:
  std::vector<std::shared_ptr<detail::ListenerState>> attached_;
};

class EventService {
 public:
  const ServiceName& name() const;
  const std::string& service_id() const;
  EventSettings settings() const;
  IpcResult<Notifier> create_notifier();
  IpcResult<Listener> create_listener();

 private:
  friend class Node;
  explicit EventService(std::shared_ptr<detail::ServiceState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ServiceState> state_;
};

}  // namespace varnok_shm_ipc
