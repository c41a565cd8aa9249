// Transport control: keeps this node's outgoing peer connections in line with the tier manager's
// desired connection plan. One reconnect task per (peer, lane) connects through the lane's
// transport, reports ConnReady / ConnFailed / ConnLost to the tier manager and backs off after
// failures (10 s, 20 s, ... up to 300 s; 5 s after a lost connection). The control loop alone owns
// the task table: it starts tasks for new targets, stops those that left the plan or changed, and
// stops them all when the node shuts down or the plan channel closes.
#pragma once

#include "communication_core/p2p/tier_snapshot/tier_event.h"
#include "communication_core/p2p/transport_control/transport.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/shutdown.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace communication_core::p2p {

// A transport as transport control drives it.
class Transport {
 public:
  using ReadyCallback = std::function<void(const std::string& peer_id)>;
  virtual ~Transport() = default;
  // Fails (with the error's display text) when no connection could be made; completes once the
  // connection it made has ended or the transport shuts down. `on_ready` runs at most once.
  virtual Task<std::expected<void, std::string>> connect_to(NodeIdentifier target,
                                                            std::chrono::nanoseconds limit,
                                                            ReadyCallback on_ready) = 0;
  virtual std::expected<void, P2pError> disconnect_peer_gen(const PeerGen& peer) = 0;
};

using DesiredConnPlan = std::vector<DesiredConnTarget>;
// Backoff waits go through this, so that tests can drive the clock.
using SleepFn = std::function<Task<void>(std::chrono::nanoseconds)>;

inline constexpr auto kReconnectInitialDelay = std::chrono::seconds(5);
inline constexpr auto kReconnectMaxDelay = std::chrono::seconds(300);
inline constexpr auto kConnectTimeout = std::chrono::seconds(10);

// The next backoff delay after a failed attempt: doubled, at most 300 s.
std::chrono::seconds next_backoff_after_failure(std::chrono::seconds current);

struct TransportControlArgs {
  std::string local_id;
  std::shared_ptr<Transport> intra;   // lane IntraMachine
  std::shared_ptr<Transport> direct;  // lane Direct
  varnok_framework::Receiver<DesiredConnPlan> plans;
  varnok_framework::Sender<TierEvent> tier_events;
  varnok_framework::ShutdownPoller shutdown;
  std::chrono::nanoseconds connect_timeout = kConnectTimeout;
  SleepFn sleep;  // vf::sleep_for when empty
};

class TransportControl {
 public:
  explicit TransportControl(TransportControlArgs args);
  ~TransportControl();
  TransportControl(const TransportControl&) = delete;
  TransportControl& operator=(const TransportControl&) = delete;

  // The control loop; ends after shutdown or when the plan channel closes, with every task
  // stopped. Runs on the communication library's runtime.
  Task<void> run();

  // Reconciles the task table with one plan (also the loop's step for each plan received).
  Task<void> apply_desired_conn_plan(DesiredConnPlan plan);
  size_t task_count() const { return tasks_.size(); }

 private:
  struct Entry;
  using Key = std::pair<std::string, P2pLane>;

  Transport& transport(P2pLane lane) const;
  Task<void> spawn_reconnect_task(DesiredConnTarget target);
  Task<void> stop_reconnect_task(Key key, std::string reason);
  void stop_reconnect_task_on_shutdown(const Key& key, const std::string& reason);
  // Steps shared by both stops: remove the entry, close and abort the task, disconnect.
  std::optional<PeerGen> take_and_disconnect(const Key& key, bool on_shutdown);

  TransportControlArgs args_;
  std::map<Key, Entry> tasks_;
};

}  // namespace communication_core::p2p
