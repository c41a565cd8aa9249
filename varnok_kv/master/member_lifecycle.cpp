#include "varnok_kv/master/member_lifecycle.h"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "varnok_davad/cluster_manager.h"
#include "varnok_davad_contract/codec.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/text.h"
#include "varnok_kv/master/seg_registration.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::master_kv_router::member_lifecycle {

namespace {

constexpr std::string_view kLog = "varnok_kv::master_kv_router::member_lifecycle";
constexpr auto kReconcilePeriod = std::chrono::seconds(2);
constexpr auto kFullQueueWarnPeriod = std::chrono::seconds(5);

using varnok_davad_contract::NodeRole;
using Senders = std::unordered_map<std::string, varnok_framework::Sender<MemberTransition>>;

bool is_client(const std::optional<ClusterMember>& member) {
  return member && member->node_role() == NodeRole::Client;
}

// Delivers one transition, starting (or replacing an ended) actor as needed.
Task<void> dispatch_transition(const MasterKvRouterView& view, Senders& senders, MemberTransition transition) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string member = member_of(transition);
  for (;;) {
    auto it = senders.find(member);
    if (it == senders.end()) it = senders.emplace(member, spawn_node_segment_registration_actor(view)).first;
    const auto sender = it->second;
    auto queued = sender.try_send(transition);
    while (!queued && queued.error().kind == varnok_framework::TrySendError<MemberTransition>::Kind::Full) {
      auto send = sender.send(transition);
      auto warn = varnok_framework::sleep_for(kFullQueueWarnPeriod);
      auto first = co_await (std::move(send) || std::move(warn));
      if (first.index() == 0) {
        auto sent = std::get<0>(std::move(first));
        if (sent) co_return;
        queued = std::unexpected(varnok_framework::TrySendError<MemberTransition>{
            varnok_framework::TrySendError<MemberTransition>::Kind::Closed, std::move(sent.error().value)});
        break;
      }
      VARNOK_EVENT(Level::Warn, kLog, VARNOK_FIELDS(kv("member", member), kv("transition", debug(transition))),
                   "Waiting to deliver member transition");
    }
    if (queued) co_return;
    // The actor has ended: a fresh one takes the transition.
    senders.erase(member);
  }
}

Task<void> deliver(const MasterKvRouterView& view, Senders& senders, std::vector<MemberTransition> transitions) {
  for (auto& t : transitions) co_await dispatch_transition(view, senders, std::move(t));
}

Task<void> run(MasterKvRouterView view) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto cluster = view.cluster_manager();
  auto events = cluster->listen();
  bool events_open = true;
  const varnok_framework::ShutdownWaiter waiter = view.register_shutdown_waiter();
  MemberTracker tracker;
  Senders senders;
  co_await deliver(view, senders, tracker.reconcile(cluster->get_client_members()));
  auto next_reconcile = std::chrono::steady_clock::now() + kReconcilePeriod;

  for (;;) {
    auto stopped = waiter.wait();
    auto tick = varnok_framework::sleep_for(next_reconcile - std::chrono::steady_clock::now());
    std::optional<std::expected<varnok_davad_contract::ClusterEvent, varnok_framework::BroadcastRecvError>> event;
    if (events_open) {
      auto received = events.recv();
      auto first = co_await (std::move(stopped) || std::move(tick) || std::move(received));
      if (first.index() == 0) break;
      if (first.index() == 2) event.emplace(std::get<2>(std::move(first)));
    } else {
      auto first = co_await (std::move(stopped) || std::move(tick));
      if (first.index() == 0) break;
    }

    if (!event) {
      co_await deliver(view, senders, tracker.reconcile(cluster->get_client_members()));
      next_reconcile = std::chrono::steady_clock::now() + kReconcilePeriod;
      if (!events_open) {
        // The stream closed; a new subscription listens again once the manager publishes anew.
        events = cluster->listen();
        events_open = true;
      }
      continue;
    }
    if (!*event) {
      VARNOK_EVENT(Level::Warn, kLog,
                   VARNOK_FIELDS(kv("err", event->error().kind == varnok_framework::BroadcastRecvError::Kind::Lagged
                                               ? fmt::format("lagged, {} events missed", event->error().missed)
                                               : std::string("closed"))),
                   "Cluster event receiver failed; resubscribing");
      // A closed stream stays closed: listen again only after the next reconcile.
      events_open = event->error().kind == varnok_framework::BroadcastRecvError::Kind::Lagged;
      if (events_open) events = cluster->listen();
      continue;
    }
    std::vector<MemberTransition> transitions;
    if (const auto* left = std::get_if<varnok_davad_contract::MemberLeft>(&**event)) {
      auto cached = cluster->get_member_info_cached(left->id);
      transitions = is_client(cached) ? tracker.on_client_record(*cached)
                                      : tracker.on_member_left(left->id, cluster->get_prev_member_info(left->id));
    } else {
      const std::string& id = std::visit(
          [](const auto& e) -> const std::string& {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, varnok_davad_contract::MemberLeft>) {
              return e.id;
            } else {
              return e.member.id;
            }
          },
          **event);
      // The cached record, not the one the event carries.
      if (auto cached = cluster->get_member_info_cached(id); is_client(cached)) {
        transitions = tracker.on_client_record(*cached);
      }
    }
    co_await deliver(view, senders, std::move(transitions));
  }
  // Dropping the senders closes every actor's queue.
}

}  // namespace

const std::string& member_of(const MemberTransition& transition) {
  return std::visit(
      [](const auto& t) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, Present>) {
          return t.member.id;
        } else {
          return t.node_id;
        }
      },
      transition);
}

std::string debug(const MemberTransition& transition) {
  if (const auto* p = std::get_if<Present>(&transition)) {
    return fmt::format("Present({})", varnok_davad_contract::codec::debug_string(p->member));
  }
  const auto& a = std::get<Absent>(transition);
  return fmt::format("Absent {{ node_id: {}, generation: {} }}", varnok_framework::quoted(a.node_id), a.generation);
}

std::vector<MemberTransition> MemberTracker::on_client_record(const ClusterMember& member) {
  std::vector<MemberTransition> out;
  auto it = known_.find(member.id);
  if (it != known_.end()) {
    if (it->second == member) return out;
    if (it->second.node_start_time != member.node_start_time) {
      out.emplace_back(Absent{member.id, it->second.node_start_time});
    }
  }
  known_.insert_or_assign(member.id, member);
  out.emplace_back(Present{member});
  return out;
}

std::vector<MemberTransition> MemberTracker::on_member_left(const std::string& id,
                                                            const std::optional<ClusterMember>& previous) {
  std::vector<MemberTransition> out;
  if (auto it = known_.find(id); it != known_.end()) {
    out.emplace_back(Absent{id, it->second.node_start_time});
    known_.erase(it);
  } else if (previous) {
    out.emplace_back(Absent{id, previous->node_start_time});
  }
  return out;
}

std::vector<MemberTransition> MemberTracker::reconcile(const std::vector<ClusterMember>& clients) {
  std::unordered_map<std::string, const ClusterMember*> by_id;
  for (const auto& m : clients) by_id.emplace(m.id, &m);
  std::vector<MemberTransition> out;
  for (auto it = known_.begin(); it != known_.end();) {
    if (by_id.contains(it->first)) {
      ++it;
      continue;
    }
    out.emplace_back(Absent{it->first, it->second.node_start_time});
    it = known_.erase(it);
  }
  for (const auto& m : clients) {
    for (auto& t : on_client_record(m)) out.push_back(std::move(t));
  }
  return out;
}

void spawn(const MasterKvRouterView& view) { view.spawn("member_lifecycle", run(view)); }

}  // namespace varnok_kv::master_kv_router::member_lifecycle
