#include "varnok_kv/master/seg_registration.h"

#include <algorithm>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "varnok_davad/cluster_manager.h"
#include "varnok_framework/text.h"
#include "varnok_kv/master/calls.h"
#include "varnok_kv/master/router.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::master_kv_router {

namespace {

constexpr std::string_view kLog = "varnok_kv::master_kv_router::segment_registration";

using member_lifecycle::Absent;
using member_lifecycle::MemberTransition;
using member_lifecycle::Present;
using varnok_davad_contract::ClusterMember;
using varnok_davad_contract::NodeRole;
using Clock = std::chrono::steady_clock;

bool flag(const ClusterMember& member, const char* key) {
  auto it = member.metadata.find(key);
  return it != member.metadata.end() && it->second == "true";
}

bool is_owner_start_time_mismatch(const KvError& error) {
  const auto* api = error.get_if<ApiError>();
  return api != nullptr && api->get_if<ApiError::OwnerStartTimeMismatch>() != nullptr;
}

std::string device_ids(const master_seg_manager::SegmentReport& segments) {
  std::string out = "[";
  for (const auto& [id, device] : segments) out += fmt::format("{}{}", out.size() == 1 ? "" : ", ", varnok_framework::quoted(id));
  return out + "]";
}

struct CallOutcome {
  std::uint64_t seq = 0;
  std::int64_t generation = 0;
  std::expected<void, KvError> result;
};

Task<void> registration_call(MasterKvRouterView view, std::string node_id, std::int64_t generation, std::uint64_t seq,
                             varnok_framework::UnboundedSender<CallOutcome> results) {
  auto result = co_await request_segment_registration(view, std::move(node_id), generation);
  (void)results.send(CallOutcome{seq, generation, std::move(result)});
}

// The actor's state; private to its task.
class RegistrationActor {
 public:
  RegistrationActor(MasterKvRouterView view, varnok_framework::Receiver<MemberTransition> rx)
      : view_(std::move(view)), rx_(std::move(rx)) {
    auto [tx, results] = varnok_framework::mpsc_unbounded<CallOutcome>();
    results_tx_.emplace(std::move(tx));
    results_rx_.emplace(std::move(results));
  }
  ~RegistrationActor() { drop_call(); }

  Task<void> run() {
    using namespace boost::asio::experimental::awaitable_operators;
    const varnok_framework::ShutdownWaiter waiter = view_.register_shutdown_waiter();
    for (;;) {
      const auto now = Clock::now();
      if (pending_ && !retry_at_ && !call_) retry_at_ = now;
      if (!present_ && !pending_ && !retry_at_ && !call_) {
        if (!idle_at_) idle_at_ = now + kRegistrationActorIdle;
      } else {
        idle_at_.reset();
      }
      // At most one of the two timers is armed.
      const auto deadline = retry_at_ ? *retry_at_ : idle_at_.value_or(now + std::chrono::hours(24));

      auto stopped = waiter.wait();
      auto transition = rx_.recv();
      auto outcome = results_rx_->recv();
      auto timer = varnok_framework::sleep_for(deadline - now);
      auto first = co_await (std::move(stopped) || std::move(transition) || std::move(outcome) || std::move(timer));
      switch (first.index()) {
        case 0:
          co_return;
        case 1: {
          auto received = std::get<1>(std::move(first));
          if (!received) co_return;  // closed and drained
          co_await on_transition(std::move(*received));
          break;
        }
        case 2: {
          auto done = std::get<2>(std::move(first));
          if (done) on_call_finished(std::move(*done));
          break;
        }
        default:
          if (retry_at_ && Clock::now() >= *retry_at_) {
            on_retry();
          } else if (idle_at_ && Clock::now() >= *idle_at_) {
            co_return;
          }
          break;
      }
    }
  }

 private:
  bool ensure_actor_node_id(const std::string& node_id) {
    if (!node_id_) node_id_ = node_id;
    if (*node_id_ == node_id) return true;
    view_.async_panic("node_segment_registration_caller received mismatched node_id");
    return false;
  }

  std::optional<ClusterMember> cached_client(const std::string& node_id) const {
    auto member = view_.cluster_manager()->get_member_info_cached(node_id);
    if (!member || member->node_role() != NodeRole::Client) return std::nullopt;
    return member;
  }

  void drop_call() {
    if (call_) call_->handle.abort();
    call_.reset();
  }

  void drop_wish() {
    pending_.reset();
    registered_.reset();
    retry_at_.reset();
    drop_call();
  }

  Task<void> on_transition(MemberTransition transition) {
    if (auto* present = std::get_if<Present>(&transition)) {
      co_await on_present(std::move(present->member));
    } else {
      const auto& absent = std::get<Absent>(transition);
      co_await on_absent(absent.node_id, absent.generation);
    }
  }

  Task<void> on_present(ClusterMember member) {
    if (!ensure_actor_node_id(member.id)) co_return;
    const std::int64_t generation = member.node_start_time;
    auto cached = cached_client(member.id);
    if (!cached || cached->node_start_time != generation) {
      VARNOK_EVENT(Level::Debug, kLog, VARNOK_FIELDS(kv("member", member.id), kv("generation", generation)),
                   "Ignoring stale member presence");
      co_return;
    }
    if (present_ && *present_ != generation) {
      const std::int64_t old = *present_;
      drop_wish();
      co_await cleanup(old);
    }
    const DepartureCleanup stale = co_await activate_member_generation(view_, member.id, generation);
    if (stale.replicas_removed > 0) {
      VARNOK_EVENT(Level::Warn, kLog,
                   VARNOK_FIELDS(kv("member", member.id), kv("generation", generation),
                                 kv("replicas_removed", stale.replicas_removed),
                                 kv("routes_removed", stale.routes_removed)),
                   "Cleaned stale replicas before activating a new member generation");
    }
    if (stale.inflight_puts_removed + stale.inflight_gets_released + stale.inflight_gets_deferred +
            stale.holdings_removed >
        0) {
      VARNOK_EVENT(Level::Warn, kLog,
                   VARNOK_FIELDS(kv("member", member.id), kv("generation", generation),
                                 kv("inflight_puts_removed", stale.inflight_puts_removed),
                                 kv("inflight_gets_released", stale.inflight_gets_released),
                                 kv("inflight_gets_deferred", stale.inflight_gets_deferred),
                                 kv("holdings_removed", stale.holdings_removed)),
                   "Cleaned stale member-bound state before activating a new generation");
    }
    present_ = generation;
    if (!member_ready_for_segment_registration(member)) {
      drop_wish();
      co_return;
    }
    if (registered_ == generation) {
      pending_.reset();
      retry_at_.reset();
      co_return;
    }
    if (pending_ == generation && (retry_at_ || (call_ && call_->generation == generation))) co_return;
    if (call_ && call_->generation != generation) drop_call();
    pending_ = generation;
    backoff_ = kRegistrationBackoffStart;
    if (!call_) retry_at_ = Clock::now();
  }

  Task<void> on_absent(const std::string& node_id, std::int64_t generation) {
    if (!ensure_actor_node_id(node_id)) co_return;
    auto live = cached_client(node_id);
    const std::optional<std::int64_t> tracked = present_ ? present_ : registered_ ? registered_ : pending_;
    if (live && live->node_start_time == generation) {
      VARNOK_EVENT(Level::Debug, kLog, VARNOK_FIELDS(kv("node_id", node_id), kv("generation", generation)),
                   "Ignoring member absence while the same generation is present");
      co_return;
    }
    if (tracked && *tracked != generation) {
      VARNOK_EVENT(Level::Debug, kLog,
                   VARNOK_FIELDS(kv("node_id", node_id), kv("generation", generation),
                                 kv("current_generation", *tracked)),
                   "Ignoring stale member absence");
      co_return;
    }
    if (live && !tracked) {
      VARNOK_EVENT(Level::Debug, kLog,
                   VARNOK_FIELDS(kv("node_id", node_id), kv("generation", generation),
                                 kv("present_generation", live->node_start_time)),
                   "Ignoring untracked member absence after a newer generation appeared");
      co_return;
    }
    drop_wish();
    present_.reset();
    co_await cleanup(generation);
  }

  Task<void> cleanup(std::int64_t generation) {
    const DepartureCleanup done = co_await cleanup_departed_generation(view_, *node_id_, generation);
    using varnok_util::log::kv;
    const auto fields = VARNOK_FIELDS(
        kv("member", *node_id_), kv("generation", generation), kv("inflight_puts_removed", done.inflight_puts_removed),
        kv("inflight_gets_released", done.inflight_gets_released),
        kv("inflight_gets_deferred", done.inflight_gets_deferred), kv("holdings_removed", done.holdings_removed),
        kv("replicas_removed", done.replicas_removed), kv("routes_removed", done.routes_removed),
        kv("cache_removed", done.cache_removed), kv("reservation_state_removed", done.reservation_state_removed),
        kv("segments_removed", done.segments_removed));
    if (done.inflight_gets_deferred > 0) {
      VARNOK_EVENT(Level::Warn, kLog, fields, "Member lifecycle cleanup is waiting for inflight GET source quiescence");
    } else {
      VARNOK_EVENT(Level::Info, kLog, fields, "Member lifecycle cleanup completed");
    }
  }

  void on_retry() {
    retry_at_.reset();
    if (!node_id_) view_.async_panic("node_segment_registration_caller missing actor_node_id");
    if (!pending_ || !node_id_) return;
    auto member = cached_client(*node_id_);
    if (!member || member->node_start_time != *pending_ || !member_ready_for_segment_registration(*member)) {
      pending_.reset();
      return;
    }
    drop_call();
    const std::uint64_t seq = ++call_seq_;
    auto handle = view_.upgrade("spawn")->spawn_boxed(registration_call(view_, *node_id_, *pending_, seq, *results_tx_));
    call_.emplace(Call{seq, *pending_, std::move(handle)});
  }

  void on_call_finished(CallOutcome outcome) {
    if (!call_ || call_->seq != outcome.seq) return;  // an abandoned call
    call_.reset();
    if (pending_ != outcome.generation) return;
    if (outcome.result) {
      registered_ = outcome.generation;
      pending_.reset();
      backoff_ = kRegistrationBackoffStart;
      VARNOK_EVENT(Level::Info, kLog, VARNOK_FIELDS(kv("member", *node_id_), kv("generation", outcome.generation)),
                   "Segment registration completed");
      return;
    }
    if (is_owner_start_time_mismatch(outcome.result.error())) {
      pending_.reset();  // the owner runs another generation; its own transition follows
      return;
    }
    VARNOK_EVENT(Level::Error, kLog,
                 VARNOK_FIELDS(kv("member", *node_id_), kv("generation", outcome.generation),
                               kv("error", outcome.result.error().debug())),
                 "Segment registration failed");
    retry_at_ = Clock::now() + backoff_;
    backoff_ = next_registration_backoff(backoff_);
  }

  struct Call {
    std::uint64_t seq;
    std::int64_t generation;
    varnok_framework::JoinHandle<void> handle;
  };

  MasterKvRouterView view_;
  varnok_framework::Receiver<MemberTransition> rx_;
  std::optional<varnok_framework::UnboundedSender<CallOutcome>> results_tx_;
  std::optional<varnok_framework::Receiver<CallOutcome>> results_rx_;
  std::optional<std::string> node_id_;
  std::optional<std::int64_t> pending_;
  std::optional<std::int64_t> registered_;
  std::optional<std::int64_t> present_;
  std::chrono::seconds backoff_ = kRegistrationBackoffStart;
  std::optional<Clock::time_point> retry_at_;
  std::optional<Clock::time_point> idle_at_;
  std::optional<Call> call_;
  std::uint64_t call_seq_ = 0;
};

Task<void> run_actor(MasterKvRouterView view, varnok_framework::Receiver<MemberTransition> rx) {
  RegistrationActor actor(std::move(view), std::move(rx));
  co_await actor.run();
}

}  // namespace

std::chrono::seconds next_registration_backoff(std::chrono::seconds current) {
  return std::min<std::chrono::seconds>(current * 2, kRegistrationBackoffCap);
}

bool member_ready_for_segment_registration(const ClusterMember& member) {
  return !member.metadata.empty() && flag(member, "client") && flag(member, "p2p_relay") &&
         !flag(member, "external_client") && !flag(member, "side_transfer_worker");
}

varnok_framework::Sender<MemberTransition> spawn_node_segment_registration_actor(const MasterKvRouterView& view) {
  auto [tx, rx] = varnok_framework::mpsc_bounded<MemberTransition>(kMemberTransitionQueue);
  view.spawn("node_segment_registration_caller", run_actor(view, std::move(rx)));
  return std::move(tx);
}

Task<std::expected<void, KvError>> request_segment_registration(MasterKvRouterView view, std::string node_id,
                                                                std::int64_t generation) {
  VARNOK_INFO(kLog, "Requesting segment registration from node: {}", node_id);
  auto segments = view.master_seg_manager();
  auto p2p = segments->view().p2p_module();
  master_seg_manager::msg_pack::RequestSegmentRegistrationReq req;
  req.owner_start_time = static_cast<std::uint64_t>(generation);
  auto answer = co_await master_calls::call(*p2p, node_id, std::move(req), master_calls::kRequestSegmentRegistration);
  if (!answer) {
    VARNOK_WARN(kLog, "Failed to request segment registration from node {}: {}", node_id, answer.error().debug());
    co_return std::unexpected(KvError(std::move(answer.error())));
  }
  auto& resp = answer->serialize_part;
  if (resp.code != 0) {
    auto error = KvError::from_json(static_cast<std::int32_t>(resp.code), resp.error_json);
    VARNOK_ERROR(kLog, "RequestSegmentRegistrationResp error from node {}: {}", node_id, error.debug());
    co_return std::unexpected(std::move(error));
  }
  if (resp.segments.empty()) {
    VARNOK_INFO(kLog, "Node {} responded with no segments to register.", node_id);
    co_return std::expected<void, KvError>{};
  }
  VARNOK_INFO(kLog, "Received segment registration from node {}, segments: {}", node_id, device_ids(resp.segments));
  auto registered = segments->register_node_segments(node_id, std::move(resp.segments));
  if (!registered) {
    VARNOK_ERROR(kLog, "Failed to register segments for node {}: {}", node_id, registered.error().debug());
    co_return std::unexpected(std::move(registered.error()));
  }
  VARNOK_INFO(kLog, "Successfully registered segments for node {}", node_id);
  co_return std::expected<void, KvError>{};
}

namespace {

// The PUTs, then the GETs, then the replicas that a mark or a new binding took out.
Task<void> sweep(MasterKvRouter& router, const std::string& node_id, std::vector<IndexedInflightPut> puts,
                 std::vector<std::pair<std::uint64_t, InflightGetInfoPtr>> gets, std::vector<IndexedReplica> replicas,
                 DepartureCleanup& done) {
  done.inflight_puts_removed = co_await router.cleanup_indexed_inflight_puts(std::move(puts));
  const InflightGetCleanup got = co_await router.cleanup_inflight_gets_for_member(node_id, std::move(gets));
  done.inflight_gets_released = got.released;
  done.inflight_gets_deferred = got.deferred;
  const ReplicaCleanup removed = co_await router.cleanup_indexed_replicas(node_id, std::move(replicas));
  done.replicas_removed = removed.replicas_removed;
  done.routes_removed = removed.routes_removed;
}

}  // namespace

Task<DepartureCleanup> cleanup_departed_generation(MasterKvRouterView view, std::string node_id,
                                                   std::int64_t generation) {
  auto router = view.master_kv_router();
  auto segments = view.master_seg_manager();
  DepartureCleanup done;
  // Placement and GETs stop using the node at once; ranges already handed out stay valid.
  segments->tomb_node(node_id);
  auto puts = router->member_lifecycle.inflight_put_index.mark_absent(node_id, generation);
  auto replicas = router->member_lifecycle.replica_index.mark_absent(node_id, generation);
  auto gets = router->mark_inflight_member_left(node_id, generation);
  done.holdings_removed = router->owner_mem_mgr.mark_member_left_and_cleanup(node_id, generation);
  std::tie(done.cache_removed, done.reservation_state_removed) = router->remove_node_cache_state(node_id);
  co_await sweep(*router, node_id, std::move(puts), std::move(gets), std::move(replicas), done);
  done.segments_removed = segments->remove_node_if_tombed(node_id);
  co_return done;
}

Task<DepartureCleanup> activate_member_generation(MasterKvRouterView view, std::string node_id,
                                                  std::int64_t generation) {
  auto router = view.master_kv_router();
  DepartureCleanup done;
  auto puts = router->member_lifecycle.inflight_put_index.observe_present(node_id, generation);
  auto replicas = router->member_lifecycle.replica_index.observe_present(node_id, generation);
  auto gets = router->observe_inflight_member_generation(node_id, generation, true);
  done.holdings_removed = router->owner_mem_mgr.mark_member_active(node_id, generation);
  co_await sweep(*router, node_id, std::move(puts), std::move(gets), std::move(replicas), done);
  co_return done;
}

}  // namespace varnok_kv::master_kv_router
