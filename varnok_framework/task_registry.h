// Task registry: a reaper task per framework that keeps the join handles of registered tasks under
// unique names, sweeps the ended ones every interval and, on stop, joins every task still running.
// Tasks that ended in a panic or were cancelled are logged at warn with their name and message.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"

namespace varnok_framework {

struct RegistryAck {};

struct RegistryMsg {
  struct Register {
    std::string name;  // already unique
    JoinHandle<void> handle;
  };
  struct Stop {
    OneshotSender<RegistryAck> ack;
  };
  std::variant<Register, Stop> value;
};

// The sending side to the reaper; copies share it.
class TaskRegistryHandle {
 public:
  explicit TaskRegistryHandle(UnboundedSender<RegistryMsg> tx) : tx_(std::move(tx)) {}

  // Registers under "<name>-<uuid v4>". When the reaper is gone the task runs on, unjoined.
  void register_task(std::string name, JoinHandle<void> handle) const;
  // Completes after the reaper has joined every registered task and stopped (no time limit);
  // at once when the reaper is already gone.
  Task<void> stop_and_join() const;

 private:
  mutable UnboundedSender<RegistryMsg> tx_;  // sending is thread-safe
};

class TaskRegistry {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{30000};

  // Starts the reaper on the current runtime (panics when there is none).
  static TaskRegistryHandle start_background(std::chrono::milliseconds interval);
};

}  // namespace varnok_framework
