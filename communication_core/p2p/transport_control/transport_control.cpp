#include "communication_core/p2p/transport_control/transport_control.h"

#include "communication_core/p2p/core/p2p_module.h"
#include "varnok_framework/panic.h"
#include "varnok_util/log/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace communication_core::p2p {

namespace vf = varnok_framework;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "communication_core::p2p::transport_control";
constexpr auto kCloseCheck = std::chrono::seconds(1);
constexpr auto kStopEventBound = std::chrono::milliseconds(100);

// Resolves once the task's close flag is set or the system stops, checked once a second.
Task<void> wait_close(std::shared_ptr<std::atomic<bool>> flag, vf::ShutdownPoller poller) {
  while (!flag->load() && poller.is_running()) co_await vf::sleep_for(kCloseCheck);
}

// A detached send: readiness never blocks the transport that reports it.
void spawn_tier_event_or_warn(vf::Sender<TierEvent> tx, TierEvent ev, std::string_view context) {
  (void)vf::spawn([](vf::Sender<TierEvent> tx, TierEvent ev, std::string ctx) -> Task<void> {
    (void)co_await send_tier_event_or_warn(tx, ev, ctx);
  }(std::move(tx), std::move(ev), std::string(context)));
}

void log_stop(bool by_close) {
  if (by_close)
    VARNOK_DEBUG(kLog, "Reconnect task received close signal. Stopping.");
  else
    VARNOK_DEBUG(kLog, "Reconnect task received system shutdown signal. Stopping.");
}

struct ReconnectTask {
  NodeIdentifier target;
  P2pLane lane;
  std::string local_id;
  std::shared_ptr<Transport> transport;
  std::chrono::nanoseconds connect_timeout;
  vf::Sender<TierEvent> tier_events;
  std::shared_ptr<std::atomic<bool>> close_flag;
  vf::ShutdownPoller poller;
  SleepFn sleep;

  void disconnect(bool on_shutdown) {
    auto gen = target.peer_gen();
    if (auto r = transport->disconnect_peer_gen(gen); !r)
      VARNOK_WARN(kLog, "disconnect_peer_gen failed while stopping reconnect task{}: peer={} "
                  "start_time={} err={}",
                  on_shutdown ? " on shutdown" : "", target.id, target.node_start_time,
                  r.error().debug());
  }

  Task<void> run() {
    // A task may start running inside the spawn call itself; the ready callback spawns, so
    // leave the spawner first.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    auto delay = std::chrono::seconds(kReconnectInitialDelay);
    const PeerGen gen = target.peer_gen();
    while (!close_flag->load() && poller.is_running()) {
      VARNOK_DEBUG(kLog, "Node {} not connected. Attempting to connect.", target.id);
      auto tx = tier_events;
      Transport::ReadyCallback on_ready = [tx, start = gen.node_start_time,
                                           lane = lane](const std::string& peer) {
        TierEvent ev{tier_event::ConnReady{PeerGen{peer, start}, lane}};
        spawn_tier_event_or_warn(tx, std::move(ev), "transport_control:reconnect_task:conn_ready");
      };
      auto waiter = poller.waiter();
      auto connect = transport->connect_to(target, connect_timeout, std::move(on_ready));
      auto outcome = co_await (std::move(connect) || wait_close(close_flag, poller) ||
                               waiter.wait());
      if (outcome.index() == 1 || outcome.index() == 2) {
        log_stop(outcome.index() == 1);
        disconnect(outcome.index() == 2);
        break;
      }
      auto& result = std::get<0>(outcome);
      TierEvent ev{tier_event::Shutdown{}};
      std::string_view context;
      if (!result) {
        delay = next_backoff_after_failure(delay);
        VARNOK_WARN(kLog, "Failed to connect to node {} lane={}: {}. Retry in {}s", target.id,
                    lane, result.error(), delay.count());
        ev = tier_event::ConnFailed{result.error(), gen, lane};
        context = "transport_control:reconnect_task:conn_failed";
      } else {
        delay = kReconnectInitialDelay;
        VARNOK_INFO(kLog, "Disconnected {} -> {} lane={}; retry in {}s (backoff reset)", local_id,
                    target.id, lane, delay.count());
        ev = tier_event::ConnLost{"connect_to ended", gen, lane};
        context = "transport_control:reconnect_task:conn_lost";
      }
      if (!co_await send_tier_event_or_warn(tier_events, ev, context)) break;
      auto backoff_waiter = poller.waiter();
      auto slept = co_await (sleep(delay) || wait_close(close_flag, poller) ||
                             backoff_waiter.wait());
      if (slept.index() == 0) continue;
      log_stop(slept.index() == 1);
      break;
    }
    VARNOK_DEBUG(kLog, "Reconnect task for node {} terminated.", target.id);
  }
};

}  // namespace

std::chrono::seconds next_backoff_after_failure(std::chrono::seconds current) {
  return std::min<std::chrono::seconds>(current * 2, kReconnectMaxDelay);
}

struct TransportControl::Entry {
  vf::JoinHandle<void> handle;
  NodeIdentifier target;
  std::shared_ptr<std::atomic<bool>> close_flag;
};

TransportControl::TransportControl(TransportControlArgs args) : args_(std::move(args)) {
  if (!args_.sleep) args_.sleep = [](std::chrono::nanoseconds d) { return vf::sleep_for(d); };
}

TransportControl::~TransportControl() {
  for (auto& [key, entry] : tasks_) {
    entry.close_flag->store(true);
    entry.handle.abort();
  }
}

Transport& TransportControl::transport(P2pLane lane) const {
  auto& t = lane == P2pLane::IntraMachine ? args_.intra : args_.direct;
  if (!t) vf::panic(fmt::format("transport control has no transport for lane {}", lane));
  return *t;
}

Task<void> TransportControl::spawn_reconnect_task(DesiredConnTarget target) {
  Key key{target.node.id, target.lane};
  co_await stop_reconnect_task(key, "task replaced by new desired plan");
  auto close_flag = std::make_shared<std::atomic<bool>>(false);
  auto& lane_transport = target.lane == P2pLane::IntraMachine ? args_.intra : args_.direct;
  transport(target.lane);  // a missing transport is a broken start-up
  auto task = std::make_shared<ReconnectTask>(ReconnectTask{
      target.node, target.lane, args_.local_id, lane_transport, args_.connect_timeout,
      args_.tier_events, close_flag, args_.shutdown, args_.sleep});
  auto handle = vf::spawn([](std::shared_ptr<ReconnectTask> t) -> Task<void> {
    co_await t->run();
  }(std::move(task)));
  tasks_.insert_or_assign(key, Entry{std::move(handle), target.node, std::move(close_flag)});
  VARNOK_DEBUG(kLog, "Spawned new reconnect task for node {} lane={}", target.node.id,
               target.lane);
}

std::optional<PeerGen> TransportControl::take_and_disconnect(const Key& key, bool on_shutdown) {
  auto it = tasks_.find(key);
  if (it == tasks_.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  tasks_.erase(it);
  entry.close_flag->store(true);
  entry.handle.abort();
  PeerGen gen = entry.target.peer_gen();
  if (auto r = transport(key.second).disconnect_peer_gen(gen); !r)
    VARNOK_WARN(kLog,
                "disconnect_peer_gen failed while stopping reconnect task{}: peer={} lane={} "
                "start_time={} err={}",
                on_shutdown ? " on shutdown" : "", key.first, key.second, gen.node_start_time,
                r.error().debug());
  return gen;
}

Task<void> TransportControl::stop_reconnect_task(Key key, std::string reason) {
  auto gen = take_and_disconnect(key, false);
  if (!gen) co_return;
  TierEvent ev{tier_event::ConnLost{reason, *gen, key.second}};
  auto tx = args_.tier_events;
  auto sent = co_await vf::timeout(
      kStopEventBound,
      send_tier_event_or_warn(tx, ev, "transport_control:stop_reconnect_task:conn_lost"));
  if (!sent)
    VARNOK_WARN(kLog,
                "tier event send timed out while stopping reconnect task: peer={} lane={} "
                "detail={}",
                key.first, key.second, reason);
}

void TransportControl::stop_reconnect_task_on_shutdown(const Key& key, const std::string& reason) {
  auto gen = take_and_disconnect(key, true);
  if (!gen) return;
  auto offered = args_.tier_events.try_send(TierEvent{tier_event::ConnLost{reason, *gen, key.second}});
  if (!offered)
    VARNOK_WARN(kLog,
                "tier event dropped during shutdown cleanup: peer={} lane={} detail={} err={}",
                key.first, key.second, reason,
                offered.error().kind == vf::TrySendError<TierEvent>::Kind::Full ? "Full"
                                                                                  : "Closed");
}

Task<void> TransportControl::apply_desired_conn_plan(DesiredConnPlan plan) {
  std::map<Key, const DesiredConnTarget*> desired;
  for (const auto& t : plan) {
    if (!desired.emplace(Key{t.node.id, t.lane}, &t).second)
      vf::panic(fmt::format("duplicate desired connection target for peer={} lane={}", t.node.id,
                            t.lane));
  }
  std::vector<Key> current;
  for (const auto& [key, entry] : tasks_) current.push_back(key);
  for (auto& key : current) {
    auto want = desired.find(key);
    if (want == desired.end()) {
      co_await stop_reconnect_task(key, "removed from desired plan");
    } else if (!(tasks_.at(key).target == want->second->node)) {
      co_await stop_reconnect_task(key, "task replaced by new desired plan");
    }
  }
  std::sort(plan.begin(), plan.end());
  for (const auto& target : plan) {
    auto it = tasks_.find(Key{target.node.id, target.lane});
    if (it != tasks_.end() && it->second.target == target.node) continue;
    co_await spawn_reconnect_task(target);
  }
}

Task<void> TransportControl::run() {
  bool shutdown_exit = false;
  while (true) {
    if (!args_.shutdown.is_running()) {
      shutdown_exit = true;
      break;
    }
    auto waiter = args_.shutdown.waiter();
    auto next = co_await (waiter.wait() || args_.plans.recv());
    if (next.index() == 0) {
      shutdown_exit = true;
      break;
    }
    auto& plan = std::get<1>(next);
    if (!plan) break;
    if (!args_.shutdown.is_running()) {
      shutdown_exit = true;
      break;
    }
    auto apply_waiter = args_.shutdown.waiter();
    auto applied = co_await (apply_waiter.wait() || apply_desired_conn_plan(std::move(*plan)));
    if (applied.index() == 0) {
      shutdown_exit = true;
      break;
    }
  }
  const bool shutdown_mode = shutdown_exit || !args_.shutdown.is_running();
  std::vector<Key> keys;
  for (const auto& [key, entry] : tasks_) keys.push_back(key);
  for (auto& key : keys) {
    VARNOK_DEBUG(kLog, "transport_control cleanup start: peer={} lane={} shutdown_mode={}",
                 key.first, key.second, shutdown_mode);
    if (shutdown_mode)
      stop_reconnect_task_on_shutdown(key, "transport control shutdown");
    else
      co_await stop_reconnect_task(key, "transport control shutdown");
    VARNOK_DEBUG(kLog, "transport_control cleanup done: peer={} lane={} shutdown_mode={}",
                 key.first, key.second, shutdown_mode);
  }
  VARNOK_DEBUG(kLog, "transport_control desired_conn_listener exited");
}

}  // namespace communication_core::p2p
