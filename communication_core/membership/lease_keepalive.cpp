#include "communication_core/membership/lease_keepalive.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <random>

#include "communication_core/membership/etcd_ops.h"
#include "communication_core/membership/membership_log.h"
#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/p2p_error.h"
#include "varnok_framework/runtime.h"

namespace communication_core::membership {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using varnok_davad_contract::p2p::P2pError;

struct FreshStream {
  etcd::Client client;
  etcd::LeaseKeepAliveStream stream;
};

etcd::EtcdError message_error(std::string message) {
  return etcd::EtcdError(etcd::EtcdErrorKind::Message, std::move(message));
}

Task<etcd::Result<FreshStream>> connect_etcd_client_with_lease_keepalive_probe(std::vector<std::string> endpoints,
                                                                              int64_t lease_id,
                                                                              std::chrono::nanoseconds timeout) {
  auto client = co_await connect_etcd_client_with_status_probe(endpoints, timeout);
  if (!client) co_return std::unexpected(std::move(client).error());
  auto stream = co_await open_lease_keepalive_stream_with_client(*client, lease_id, timeout);
  if (!stream) {
    co_return std::unexpected(etcd::EtcdError::with_cause(
        fmt::format("lease keepalive probe failed on fresh client: endpoints={}, lease_id={}",
                    varnok_davad_contract::debug_string_list(endpoints), lease_id),
        std::move(stream).error()));
  }
  co_return FreshStream{std::move(*client), std::move(*stream)};
}

// One side of the establish race; the race ends on a local success, a peer success, or when both
// have finished.
struct EstablishRace {
  std::optional<etcd::EtcdError> local_error;
  std::optional<PeerKeepaliveAttempt> peer;
  varnok_framework::Notify peer_done;
};

Task<std::optional<FreshStream>> local_arm(EstablishRace& race, std::vector<std::string> endpoints, int64_t lease_id) {
  auto fresh = co_await connect_etcd_client_with_lease_keepalive_probe(std::move(endpoints), lease_id, kKeepaliveTimeout);
  if (fresh) co_return std::move(*fresh);
  race.local_error = std::move(fresh).error();
  if (!race.peer) co_await race.peer_done.notified();
  co_return std::nullopt;
}

Task<void> peer_arm(EstablishRace& race, std::shared_ptr<LeaseKeepalivePeerHelper> helper, int64_t lease_id) {
  if (helper) {
    race.peer = co_await helper->try_keepalive_via_peer(lease_id, kKeepaliveTimeout);
  } else {
    race.peer.emplace();  // Disabled
  }
  race.peer_done.notify_waiters();
  if (race.peer->kind == PeerKeepaliveAttempt::Kind::Succeeded) co_return;
  // Not decisive: wait (until cancelled) for the local outcome.
  co_await varnok_framework::sleep_for(std::chrono::hours(24 * 365));
}

void default_fatal_exit() {
  // The last lines tell why the node went away; they must reach the file before the exit.
  varnok_util::log::flush();
  std::_Exit(1);
}

UserRpcAnswer error_answer(const P2pError& e) { return UserRpcAnswer{static_cast<uint32_t>(e.code()), e.to_json(), {}}; }

}  // namespace

Task<etcd::Result<etcd::LeaseKeepAliveStream>> open_lease_keepalive_stream_with_client(
    etcd::Client client, int64_t lease_id, std::chrono::nanoseconds timeout) {
  auto open = [&]() -> Task<etcd::Result<etcd::LeaseKeepAliveStream>> {
    auto stream = co_await client.lease_keep_alive(lease_id);
    if (!stream) co_return std::unexpected(std::move(stream).error());
    auto first = co_await stream->keep_alive();
    if (!first) co_return std::unexpected(std::move(first).error());
    if (first->id != lease_id || first->ttl <= 0) {
      co_return std::unexpected(message_error(fmt::format("lease {} is not alive (answer id={} ttl={})", lease_id,
                                                          first->id, first->ttl)));
    }
    co_return std::move(*stream);
  };
  auto r = co_await varnok_framework::timeout(timeout, open());
  if (!r) {
    co_return std::unexpected(message_error(
        fmt::format("lease_keep_alive probe timed out after {}: lease_id={}", debug_duration(timeout), lease_id)));
  }
  if (!*r) {
    co_return std::unexpected(
        etcd::EtcdError::with_cause(fmt::format("lease_keep_alive probe failed: lease_id={}", lease_id), std::move(*r).error()));
  }
  co_return std::move(**r);
}

Task<etcd::Result<void>> keepalive_once_with_client(etcd::Client client, int64_t lease_id,
                                                    std::chrono::nanoseconds timeout) {
  auto stream = co_await open_lease_keepalive_stream_with_client(std::move(client), lease_id, timeout);
  if (!stream) {
    co_return std::unexpected(
        etcd::EtcdError::with_cause(fmt::format("keepalive once failed: lease_id={}", lease_id), std::move(stream).error()));
  }
  co_return etcd::Result<void>{};
}

Task<void> run_lease_keepalive(std::shared_ptr<ClusterManager> manager, KeepaliveTaskArgs args) {
  const auto poller = manager->view().register_shutdown_poller();
  const int64_t lease = args.lease_id;
  const std::string& member = args.member_id;
  std::optional<etcd::LeaseKeepAliveStream> stream;
  auto last_ok = Clock::now();
  auto next_tick = Clock::now();
  for (;;) {
    if (!poller.is_running()) {
      VARNOK_INFO(kLogTarget, "Stopped lease keepalive task for lease {} for member {}, system running: {}", lease,
                  member, poller.is_running());
      co_return;
    }
    if (const auto gap = Clock::now() - last_ok; gap >= kKeepaliveFatalAfter) {
      VARNOK_ERROR(kLogTarget,
                   "Fatal error, lease keepalive is too close to TTL: lease_id={}, member_id={}, "
                   "elapsed_since_last_ok={}, lease_ttl={}, keepalive_timeout={}",
                   lease, member, debug_duration(gap), debug_duration(kMemberLeaseTtl), debug_duration(kKeepaliveTimeout));
      if (args.on_fatal) {
        args.on_fatal();
      } else {
        default_fatal_exit();
      }
      co_return;
    }
    if (!stream) {
      EstablishRace race;
      auto outcome = co_await (local_arm(race, args.endpoints, lease) || peer_arm(race, args.peer_helper, lease));
      auto* fresh = std::get_if<0>(&outcome);
      const bool peer_ok = race.peer && race.peer->kind == PeerKeepaliveAttempt::Kind::Succeeded;
      if (fresh && *fresh) {
        stream.emplace(std::move((*fresh)->stream));
        manager->replace_etcd_client(std::move((*fresh)->client));
        last_ok = Clock::now();
        next_tick = Clock::now();
        VARNOK_INFO(kLogTarget, "Lease keepalive stream established after client probe: lease_id={}, member_id={}",
                    lease, member);
      } else if (peer_ok && !race.local_error) {
        last_ok = Clock::now();
        VARNOK_WARN(kLogTarget,
                    "Lease keepalive peer assist succeeded before local reconnect finished: lease_id={}, member_id={}, "
                    "peer_id={}",
                    lease, member, race.peer->peer_id.value_or(""));
      } else if (peer_ok) {
        last_ok = Clock::now();
        VARNOK_WARN(kLogTarget,
                    "Lease keepalive peer assist succeeded while local reconnect still failed: lease_id={}, "
                    "member_id={}, peer_id={}, local_err={:#}",
                    lease, member, race.peer->peer_id.value_or(""), *race.local_error);
      } else if (race.peer->kind == PeerKeepaliveAttempt::Kind::Disabled) {
        VARNOK_WARN(kLogTarget,
                    "Lease keepalive stream establish failed with no peer assist helper: lease_id={}, member_id={}, "
                    "err={:#}",
                    lease, member, *race.local_error);
      } else if (race.peer->kind == PeerKeepaliveAttempt::Kind::NoReachablePeer) {
        VARNOK_WARN(kLogTarget,
                    "Lease keepalive stream establish failed and no reachable peer was available: lease_id={}, "
                    "member_id={}, err={:#}",
                    lease, member, *race.local_error);
      } else {
        VARNOK_WARN(kLogTarget,
                    "Lease keepalive stream establish failed and peer assist failed: lease_id={}, member_id={}, "
                    "peer_id={}, local_err={:#}, peer_err={}",
                    lease, member, varnok_davad_contract::debug_optional_string(race.peer->peer_id), *race.local_error, race.peer->error);
      }
    }
    // The timer does not skip ticks missed during a long race.
    if (const auto now = Clock::now(); next_tick > now) co_await varnok_framework::sleep_for(next_tick - now);
    next_tick += kKeepaliveInterval;
    if (!stream) continue;
    auto answer = co_await varnok_framework::timeout(kKeepaliveTimeout, stream->keep_alive());
    if (!answer) {
      VARNOK_WARN(kLogTarget, "Lease keepalive request timed out: lease_id={}, member_id={}, timeout={}", lease, member,
                  debug_duration(kKeepaliveTimeout));
      stream.reset();
    } else if (!*answer) {
      VARNOK_WARN(kLogTarget, "Lease keepalive stream recv error: lease_id={}, member_id={}, err={}", lease, member,
                  etcd_debug(answer->error()));
      stream.reset();
    } else if ((*answer)->id != lease) {
      VARNOK_WARN(kLogTarget, "Lease keepalive response lease id mismatch: member_id={}, expected={}, got={}, ttl={}",
                  member, lease, (*answer)->id, (*answer)->ttl);
      stream.reset();
    } else if ((*answer)->ttl <= 0) {
      VARNOK_WARN(kLogTarget, "Lease keepalive response ttl invalid: lease_id={}, member_id={}, ttl={}", lease, member,
                  (*answer)->ttl);
      stream.reset();
    } else {
      last_ok = Clock::now();
      VARNOK_DEBUG(kLogTarget, "Lease keepalive response ok: lease_id={}, member_id={}, ttl={}", lease, member,
                   (*answer)->ttl);
    }
  }
}

// ---- manager side

std::shared_ptr<LeaseKeepalivePeerHelper> ClusterManager::lease_keepalive_peer_helper() const {
  const auto* helper = peer_helper_.get();
  return helper ? *helper : nullptr;
}

void ClusterManager::set_lease_keepalive_peer_helper(std::shared_ptr<LeaseKeepalivePeerHelper> helper) {
  (void)peer_helper_.set(std::move(helper));
}

std::expected<void, ClusterError> ClusterManager::start_lease_keepalive() {
  std::optional<SpawnedTask> previous;
  {
    std::unique_lock lock(inner_mu_);
    if (inner_.lease_id == 0) return std::unexpected(ClusterError::operation_failed("Lease ID is not set"));
    KeepaliveTaskArgs args{inner_.lease_id, node_id_, etcd_endpoints_, lease_keepalive_peer_helper(), {}};
    previous = std::exchange(inner_.keepalive_task,
                             spawn_task("cluster_lease_keepalive", run_lease_keepalive(shared_from_this(), std::move(args))));
    VARNOK_INFO(kLogTarget, "Started lease keepalive task for lease {}", inner_.lease_id);
  }
  // A second join must not leave the earlier keepalive renewing a lease nobody uses.
  if (previous) previous->abort();
  return {};
}

Task<std::expected<void, std::string>> ClusterManager::assist_keepalive_once(std::string member_id, int64_t lease_id,
                                                                            std::chrono::nanoseconds timeout) {
  // Only the lease the requesting member is registered under, never an arbitrary one.
  auto owned = co_await resolve_member_lease_id(member_id);
  if (!owned) co_return std::unexpected(fmt::format("{}", owned.error()));
  if (*owned != lease_id) {
    co_return std::unexpected(fmt::format("lease {} is not the lease of member {}", lease_id, member_id));
  }
  auto current = co_await keepalive_once_with_client(etcd_client(), lease_id, timeout);
  if (current) co_return std::expected<void, std::string>{};
  auto fresh = co_await connect_etcd_client_with_status_probe(etcd_endpoints_, timeout);
  if (!fresh) co_return std::unexpected(fresh.error().chain());
  auto again = co_await keepalive_once_with_client(*fresh, lease_id, timeout);
  if (!again) {
    co_return std::unexpected(fmt::format("peer assist keepalive failed after reconnect: lease_id={} current_err={}: {}",
                                          lease_id, current.error().chain(), again.error().chain()));
  }
  replace_etcd_client(std::move(*fresh));
  co_return std::expected<void, std::string>{};
}

Task<UserRpcAnswer> handle_lease_keepalive_peer_assist(std::shared_ptr<ClusterManager> manager, std::string source,
                                                       varnok_framework::Bytes payload) {
  auto lease = varnok_davad_contract::codec::decode<int64_t>(payload.span());
  if (!lease) {
    co_return error_answer(P2pError::invalid_message(fmt::format("decode lease keepalive peer assist request failed: {}",
                                                                 varnok_davad_contract::codec::kDecodeErrorText)));
  }
  auto r = co_await manager->assist_keepalive_once(source, *lease, kKeepaliveTimeout);
  if (!r) {
    co_return error_answer(
        P2pError::other(fmt::format("lease keepalive peer assist failed: lease_id={} err={}", *lease, r.error())));
  }
  co_return UserRpcAnswer{0, {}, {varnok_framework::Bytes()}};
}

Task<PeerKeepaliveAttempt> ClusterKeepalivePeerRpcHelper::try_keepalive_via_peer(int64_t lease_id,
                                                                                 std::chrono::nanoseconds timeout) {
  using Kind = PeerKeepaliveAttempt::Kind;
  auto manager = manager_.lock();
  if (!manager) co_return PeerKeepaliveAttempt{Kind::NoReachablePeer, std::nullopt, {}};
  std::vector<std::string> candidates;
  for (const auto& m : manager->get_members()) {
    if (m.id != manager->node_id() && rpc_->peek_p2p_link_state(m.id)) candidates.push_back(m.id);
  }
  if (candidates.empty()) co_return PeerKeepaliveAttempt{Kind::NoReachablePeer, std::nullopt, {}};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string peer = candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(rng)];
  auto payload = varnok_framework::Bytes::from_vector(varnok_davad_contract::codec::encode(lease_id));
  std::string path(kPeerAssistPath);
  auto call = rpc_->call_user_rpc(peer, std::move(path), std::move(payload), timeout);
  auto answer = co_await std::move(call);
  auto failed = [&](std::string error) { return PeerKeepaliveAttempt{Kind::Failed, peer, std::move(error)}; };
  if (!answer) co_return failed(answer.error());
  if (answer->code != 0) {
    co_return failed(fmt::format("peer returned error_code={} error_json={}", answer->code, answer->error_json));
  }
  if (answer->parts.empty()) co_return failed("peer response missing payload");
  if (!answer->parts.front().empty()) {
    co_return failed(fmt::format("decode peer response failed: {}", varnok_davad_contract::codec::kDecodeErrorText));
  }
  co_return PeerKeepaliveAttempt{Kind::Succeeded, peer, {}};
}

}  // namespace communication_core::membership
