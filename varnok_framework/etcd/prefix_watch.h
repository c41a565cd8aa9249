// Following every key under an etcd prefix through broken watch streams.
//
// run_prefix_watch_loop starts a watch, runs the caller's resynchronisation step after every
// successful (re)start (so nothing that changed while no watch was open is missed), hands each
// non-empty batch of events to the caller, and on a failed start, a closed stream or a stream
// error logs one warning, pauses for the restart delay and starts again. It ends when the stop
// signal is given or a callback asks it to stop; it never fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "varnok_framework/etcd/client.h"
#include "varnok_framework/task.h"

namespace varnok_framework {

// One change under the watched prefix, copied out of the watch response.
struct OwnedEtcdWatchEvent {
  enum class Kind : uint8_t { Put, Delete };
  std::string key;
  std::string value;  // empty for a deletion
  Kind kind = Kind::Put;
};

// What ends the loop: whoever gives the stop shares this with the loop.
class PrefixWatchStop {
 public:
  virtual ~PrefixWatchStop() = default;
  virtual bool is_stopped() const = 0;
  // Completes once the stop is given (at once when it already is).
  virtual Task<void> wait_stopped() = 0;
};

// The events of one response in order; empty for the created confirmation and progress
// notifications.
std::vector<OwnedEtcdWatchEvent> owned_watch_events_from_response(etcd::WatchResponse&& response);

// True when the stop was given, false when `delay` elapsed first; a stop already given wins.
Task<bool> wait_restart_or_stop(std::shared_ptr<PrefixWatchStop> stop,
                                std::chrono::nanoseconds delay);

struct PrefixWatchLoop {
  std::shared_ptr<PrefixWatchStop> stop;
  etcd::Client client;
  std::string label;  // heads every warning
  std::string prefix;
  etcd::WatchOptions options;  // given unchanged to every start; ask for a prefix watch
  std::chrono::nanoseconds restart_delay{std::chrono::seconds(1)};
  std::function<Task<bool>()> resync;  // true: stop the loop
  std::function<Task<bool>(std::vector<OwnedEtcdWatchEvent>)> on_events;  // true: stop the loop
};

Task<void> run_prefix_watch_loop(PrefixWatchLoop loop);

}  // namespace varnok_framework
