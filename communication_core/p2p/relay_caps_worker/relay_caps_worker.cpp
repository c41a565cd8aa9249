#include "communication_core/p2p/relay_caps_worker/relay_caps_worker.h"

#include "communication_core/p2p/core/p2p_module.h"
#include "communication_core/p2p/core/wire.h"
#include "communication_core/p2p/tier_snapshot/route_queries.h"
#include "communication_core/p2p/transport_control/transport.h"
#include "varnok_util/log/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace communication_core {
namespace {

namespace asio = boost::asio;
namespace vf = varnok_framework;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "communication_core::p2p::relay_caps_worker";

namespace deadline {
struct Refresh {
  std::string hop_id;
  uint64_t session_counter = 0;
};
struct Attempt {
  std::string hop_id;
  uint64_t session_id = 0;
};
struct AttemptTimeout {
  std::string hop_id;
  uint64_t session_id = 0;
  uint64_t task_id = 0;
};
struct ExpireCaps {
  PeerGen hop;
  uint64_t as_of_ts_ms = 0;
};
struct Tick {};
}  // namespace deadline

struct DeadlineEntry {
  Clock::time_point due;
  uint64_t seq = 0;  // keeps entries of one instant in push order
  std::variant<deadline::Refresh, deadline::Attempt, deadline::AttemptTimeout,
               deadline::ExpireCaps, deadline::Tick>
      kind;
};

struct LaterFirst {
  bool operator()(const DeadlineEntry& a, const DeadlineEntry& b) const {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }
};

struct Session {
  uint64_t id = 0;
  std::set<uint64_t> pending_tasks;
  uint32_t attempts = 0;
};

struct HopState {
  PeerGen hop;
  Clock::time_point next_refresh_at;
  uint64_t session_counter = 1;
  std::optional<Session> session;
  std::optional<P2pLane> control_lane;
};

struct PendingTask {
  std::string hop_id;
  uint64_t session_id = 0;
};

enum class Flow { Continue, Stop };

class Worker {
 public:
  Worker(PeerGen self, std::shared_ptr<p2p::TransportHandle> transport,
         vf::Sender<TierEvent> tier_events, vf::Receiver<RelayCapsWorkerMsg> inbox,
         RelayCapsWorkerTiming timing)
      : self_(std::move(self)),
        transport_(std::move(transport)),
        tier_events_(std::move(tier_events)),
        inbox_(std::move(inbox)),
        timing_(timing),
        rng_(std::random_device{}()) {}

  vf::Task<void> run();

 private:
  // The inbox when it holds a message: Continue when handled, Stop when the worker ends;
  // nothing when it is empty.
  vf::Task<std::optional<Flow>> poll_inbox();
  vf::Task<Flow> run_due_deadlines();
  vf::Task<Flow> on_msg(RelayCapsWorkerMsg& msg);
  Flow on_cmd(RelayCapsCmd& cmd);
  vf::Task<Flow> on_attempt_ok(relay_caps_msg::QueryResp& answer);
  vf::Task<Flow> on_deadline(DeadlineEntry& entry);
  void maybe_start_refresh_session(HopState& hop);
  vf::Task<void> maybe_spawn_hedged_attempt(const std::string& hop_id, uint64_t session_id);
  void on_attempt_timeout(const std::string& hop_id, uint64_t session_id, uint64_t task_id);
  void forget_task(HopState& hop, uint64_t task_id);
  void end_session(HopState& hop);
  void end_session_if_exhausted(HopState& hop);
  void push(Clock::time_point due, decltype(DeadlineEntry::kind) kind);
  HopState* running(const std::string& hop_id, uint64_t session_id);

  PeerGen self_;
  std::shared_ptr<p2p::TransportHandle> transport_;
  vf::Sender<TierEvent> tier_events_;
  vf::Receiver<RelayCapsWorkerMsg> inbox_;
  RelayCapsWorkerTiming timing_;
  std::priority_queue<DeadlineEntry, std::vector<DeadlineEntry>, LaterFirst> deadlines_;
  uint64_t next_seq_ = 0;
  std::map<std::string, HopState, std::less<>> hops_;
  std::unordered_map<uint64_t, PendingTask> pending_;
  uint64_t next_task_id_ = 1;
  std::minstd_rand rng_;
};

void Worker::push(Clock::time_point due, decltype(DeadlineEntry::kind) kind) {
  deadlines_.push(DeadlineEntry{due, next_seq_++, std::move(kind)});
}

HopState* Worker::running(const std::string& hop_id, uint64_t session_id) {
  auto it = hops_.find(hop_id);
  if (it == hops_.end() || !it->second.session || it->second.session->id != session_id)
    return nullptr;
  return &it->second;
}

vf::Task<void> Worker::run() {
  push(Clock::now() + timing_.tick_interval, deadline::Tick{});
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // When a message and a deadline are both ready, either may go first.
    const bool inbox_first = (rng_() & 1U) != 0;
    if (inbox_first) {
      auto polled = co_await poll_inbox();
      if (polled == Flow::Stop) co_return;
      if (polled) continue;
    }
    if (!deadlines_.empty() && deadlines_.top().due <= Clock::now()) {
      const Flow flow = co_await run_due_deadlines();
      if (flow == Flow::Stop) co_return;
      continue;
    }
    if (!inbox_first) {
      auto polled = co_await poll_inbox();
      if (polled == Flow::Stop) co_return;
      if (polled) continue;
    }
    std::optional<RelayCapsWorkerMsg> msg;
    if (deadlines_.empty()) {
      msg = co_await inbox_.recv();
      if (!msg) co_return;
    } else {
      timer.expires_at(deadlines_.top().due);
      auto woke = co_await (inbox_.recv() || timer.async_wait(asio::use_awaitable));
      if (woke.index() == 1) continue;  // a deadline is due
      msg = std::move(std::get<0>(woke));
      if (!msg) co_return;
    }
    const Flow flow = co_await on_msg(*msg);
    if (flow == Flow::Stop) co_return;
  }
}

vf::Task<std::optional<Flow>> Worker::poll_inbox() {
  auto msg = inbox_.try_recv();
  if (!msg) {
    if (msg.error().kind == vf::TryRecvError::Kind::Closed) co_return Flow::Stop;
    co_return std::nullopt;
  }
  const Flow flow = co_await on_msg(*msg);
  co_return flow;
}

vf::Task<Flow> Worker::run_due_deadlines() {
  const auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.top().due <= now) {
    DeadlineEntry entry = deadlines_.top();
    deadlines_.pop();
    const Flow flow = co_await on_deadline(entry);
    if (flow == Flow::Stop) co_return Flow::Stop;
  }
  co_return Flow::Continue;
}

vf::Task<Flow> Worker::on_msg(RelayCapsWorkerMsg& msg) {
  if (auto* cmd = std::get_if<relay_caps_msg::Cmd>(&msg)) co_return on_cmd(cmd->cmd);
  auto& answer = std::get<relay_caps_msg::QueryResp>(msg);
  const Flow flow = co_await on_attempt_ok(answer);
  co_return flow;
}

Flow Worker::on_cmd(RelayCapsCmd& cmd) {
  if (auto* c = std::get_if<relay_caps_cmd::UpsertHop>(&cmd)) {
    auto it = hops_.find(c->hop.peer_id);
    if (it == hops_.end()) {
      hops_.emplace(c->hop.peer_id, HopState{c->hop, Clock::now(), 1, std::nullopt, std::nullopt});
    } else if (it->second.hop != c->hop) {
      auto& hop = it->second;
      end_session(hop);
      hop.hop = c->hop;
      hop.control_lane.reset();
      hop.next_refresh_at = Clock::now();
      ++hop.session_counter;
    }
  } else if (auto* c = std::get_if<relay_caps_cmd::RemoveHop>(&cmd)) {
    auto it = hops_.find(c->hop.peer_id);
    if (it != hops_.end() && it->second.hop == c->hop) {
      end_session(it->second);
      hops_.erase(it);
    }
  } else if (auto* c = std::get_if<relay_caps_cmd::SetHopControlLane>(&cmd)) {
    auto it = hops_.find(c->hop.peer_id);
    if (it != hops_.end() && it->second.hop == c->hop) {
      // A lost lane ends a running session only at its next attempt.
      it->second.control_lane = c->lane;
      if (c->lane) maybe_start_refresh_session(it->second);
    }
  } else {
    return Flow::Stop;  // ShutdownWorker
  }
  return Flow::Continue;
}

void Worker::maybe_start_refresh_session(HopState& hop) {
  const auto now = Clock::now();
  if (!hop.control_lane || hop.session || now < hop.next_refresh_at) return;
  ++hop.session_counter;
  hop.session = Session{hop.session_counter, {}, 0};
  push(now, deadline::Attempt{hop.hop.peer_id, hop.session_counter});
}

void Worker::end_session(HopState& hop) {
  if (!hop.session) return;
  for (uint64_t task : hop.session->pending_tasks) pending_.erase(task);
  hop.session.reset();
}

void Worker::forget_task(HopState& hop, uint64_t task_id) {
  pending_.erase(task_id);
  hop.session->pending_tasks.erase(task_id);
}

// A session that has used all its queries and has none left in flight can no longer be answered:
// end it and try again after the refresh interval, rather than re-arming attempts forever.
void Worker::end_session_if_exhausted(HopState& hop) {
  if (hop.session->attempts < kRelayCapsMaxAttemptsPerSession ||
      !hop.session->pending_tasks.empty())
    return;
  VARNOK_WARN(kLogTarget,
              "RelayCaps session got no answer; retrying later: hop={} session_id={} attempts={}",
              hop.hop.peer_id, hop.session->id, hop.session->attempts);
  end_session(hop);
  hop.next_refresh_at = Clock::now() + timing_.refresh_interval;
  push(hop.next_refresh_at, deadline::Refresh{hop.hop.peer_id, hop.session_counter});
}

vf::Task<void> Worker::maybe_spawn_hedged_attempt(const std::string& hop_id, uint64_t session_id) {
  HopState* hop = running(hop_id, session_id);
  if (!hop) co_return;
  const uint64_t task_id = next_task_id_++;
  if (!hop->control_lane) {
    VARNOK_WARN(kLogTarget,
                "RelayCaps attempt skipped due to missing control lane: hop={} session_id={}",
                hop_id, session_id);
    end_session(*hop);
    co_return;
  }
  Session& session = *hop->session;
  if (session.pending_tasks.size() <= 1 && session.attempts < kRelayCapsMaxAttemptsPerSession) {
    const P2pLane lane = *hop->control_lane;
    const PeerGen target = hop->hop;
    ++session.attempts;
    session.pending_tasks.insert(task_id);
    pending_.emplace(task_id, PendingTask{hop_id, session_id});
    auto buf = encode_wire_message_buf(
        msg_id::RelayCapsQuery, task_id,
        MsgPackRelay{self_.peer_id, self_.node_start_time, target.peer_id, target.node_start_time,
                     0},
        WireMessageBody{});
    if (!buf) {
      // Nothing was sent, so nothing can answer or time out: count the query as lost.
      VARNOK_ERROR(kLogTarget, "RelayCapsQuery encode failed: hop={} lane={} err={}", hop_id, lane,
                   buf.error().debug());
      forget_task(*hop, task_id);
      end_session_if_exhausted(*hop);
    } else {
      auto send = transport_->send_control_buf(std::move(*buf), target.peer_id, task_id,
                                               msg_id::RelayCapsQuery, lane);
      auto sent = co_await std::move(send);
      // The map may have changed shape while the send was awaited.
      hop = running(hop_id, session_id);
      if (!hop) co_return;
      if (sent) {
        VARNOK_DEBUG(kLogTarget, "RelayCapsQuery attempt sent: hop={} lane={} task_id={}", hop_id,
                     lane, task_id);
        push(Clock::now() + timing_.attempt_timeout,
             deadline::AttemptTimeout{hop_id, session_id, task_id});
      } else {
        VARNOK_WARN(
            kLogTarget,
            "RelayCapsQuery send_control_nonblocking failed: hop={} lane={} task_id={} err={}",
            hop_id, lane, task_id, sent.error().debug());
        forget_task(*hop, task_id);
        end_session_if_exhausted(*hop);
      }
    }
  }
  if (running(hop_id, session_id))
    push(Clock::now() + timing_.attempt_interval, deadline::Attempt{hop_id, session_id});
}

void Worker::on_attempt_timeout(const std::string& hop_id, uint64_t session_id,
                                uint64_t task_id) {
  pending_.erase(task_id);
  HopState* hop = running(hop_id, session_id);
  if (!hop || !hop->session->pending_tasks.erase(task_id)) return;
  if (hop->session->attempts < kRelayCapsMaxAttemptsPerSession) {
    push(Clock::now(), deadline::Attempt{hop_id, session_id});
    return;
  }
  end_session_if_exhausted(*hop);
}

vf::Task<Flow> Worker::on_attempt_ok(relay_caps_msg::QueryResp& answer) {
  auto task = pending_.find(answer.task_id);
  if (task == pending_.end()) co_return Flow::Continue;  // late, failed or foreign
  PendingTask owner = std::move(task->second);
  pending_.erase(task);
  HopState* hop = running(owner.hop_id, owner.session_id);
  if (!hop || !hop->session->pending_tasks.contains(answer.task_id)) co_return Flow::Continue;
  end_session(*hop);
  const auto now = Clock::now();
  hop->next_refresh_at = now + timing_.refresh_interval;
  push(hop->next_refresh_at, deadline::Refresh{owner.hop_id, hop->session_counter});

  const uint64_t as_of = now_ms();
  const PeerGen hop_gen = hop->hop;
  TierEvent ev{tier_event::RelayCapsUpdated{
      hop_gen, RelayCapsSnapshot{as_of, std::move(answer.resp.reachable_targets),
                                 std::move(answer.resp.deliverable_targets)}}};
  const bool sent = co_await send_tier_event_or_warn(
      tier_events_, ev, "relay_caps_worker:attempt_ok:relay_caps_updated");
  if (!sent) co_return Flow::Stop;
  push(now + timing_.caps_ttl, deadline::ExpireCaps{hop_gen, as_of});
  co_return Flow::Continue;
}

vf::Task<Flow> Worker::on_deadline(DeadlineEntry& entry) {
  if (auto* e = std::get_if<deadline::Attempt>(&entry.kind)) {
    co_await maybe_spawn_hedged_attempt(e->hop_id, e->session_id);
  } else if (auto* e = std::get_if<deadline::AttemptTimeout>(&entry.kind)) {
    on_attempt_timeout(e->hop_id, e->session_id, e->task_id);
  } else if (auto* e = std::get_if<deadline::Refresh>(&entry.kind)) {
    auto it = hops_.find(e->hop_id);
    if (it != hops_.end() && it->second.session_counter == e->session_counter)
      maybe_start_refresh_session(it->second);
  } else if (auto* e = std::get_if<deadline::ExpireCaps>(&entry.kind)) {
    TierEvent ev{tier_event::RelayCapsExpired{e->hop, e->as_of_ts_ms}};
    const bool sent =
        co_await send_tier_event_or_warn(tier_events_, ev, "relay_caps_worker:expire_caps");
    if (!sent) co_return Flow::Stop;
  } else {
    push(entry.due + timing_.tick_interval, deadline::Tick{});
  }
  co_return Flow::Continue;
}

vf::Task<void> run_worker(std::unique_ptr<Worker> worker) { co_await worker->run(); }

}  // namespace

vf::JoinHandle<void> RelayCapsWorker::spawn(PeerGen self,
                                            std::shared_ptr<p2p::TransportHandle> transport,
                                            vf::Sender<TierEvent> tier_events,
                                            vf::Receiver<RelayCapsWorkerMsg> inbox,
                                            RelayCapsWorkerTiming timing) {
  auto worker = std::make_unique<Worker>(std::move(self), std::move(transport),
                                         std::move(tier_events), std::move(inbox), timing);
  return vf::spawn(run_worker(std::move(worker)));
}

}  // namespace communication_core
