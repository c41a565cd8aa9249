// P2pModule: outgoing calls, route resolution with the first-route gate, inbound dispatch and
// response matching, and response sending with the reply-next-hop fallback.
#include "communication_core/p2p/core/p2p_internal.h"
#include "communication_core/p2p/core/p2p_module.h"
#include "varnok_framework/overloaded.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/sync.h"

namespace communication_core {

using namespace std::chrono_literals;
namespace vf = varnok_framework;

namespace {

constexpr auto kDefaultCallTimeout = 30s;
constexpr auto kFastPathWaitCap = 10s;
constexpr auto kResponseRouteDeadline = 30s;

int64_t us_since(SteadyTime start) {
  return static_cast<int64_t>(elapsed_us(std::chrono::steady_clock::now() - start));
}

// Removes the call's pending entry unless the response took it, also when the call is abandoned.
class PendingEntryGuard {
 public:
  PendingEntryGuard(PendingCallTable& table, std::string addressee, uint64_t task_id)
      : table_(&table), addressee_(std::move(addressee)), task_id_(task_id) {}
  PendingEntryGuard(const PendingEntryGuard&) = delete;
  PendingEntryGuard& operator=(const PendingEntryGuard&) = delete;
  ~PendingEntryGuard() { remove(); }
  void remove() {
    if (table_) table_->take(addressee_, task_id_);
    table_ = nullptr;
  }
  void disarm() { table_ = nullptr; }
  uint64_t task_id() const { return task_id_; }

 private:
  PendingCallTable* table_;
  std::string addressee_;
  uint64_t task_id_;
};

}  // namespace

// ---- outgoing calls ------------------------------------------------------------------------------

bool P2pModule::has_pending_call(std::string_view addressee, uint64_t task_id) const {
  return pending_.contains(addressee, task_id);
}

namespace {

std::optional<PeerGen> peer_generation_change_retry_target(const TierSnapshot& snap,
                                                           std::string_view to,
                                                           const std::optional<PeerGen>& previous,
                                                           SteadyTime deadline) {
  if (std::chrono::steady_clock::now() >= deadline || !previous) return std::nullopt;
  auto current = snap.peer_gen(to);
  if (!current || *current == *previous) return std::nullopt;
  return current;
}

}  // namespace

Task<std::expected<RpcCallRawObservedOutput, P2pError>> P2pModule::call_raw_observed(
    std::string to, uint32_t msg_id, WireMessageBody body,
    std::optional<std::chrono::nanoseconds> timeout, RpcTransportPolicy policy) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout.value_or(kDefaultCallTimeout);
  const std::string self = self_id();
  const bool traced = should_trace_rpc_msg(msg_id);
  std::optional<uint64_t> request_send_elapsed_us;
  uint64_t caller_submit_ts_us = 0;
  auto request_path_kind = RpcCallRequestPathKind::Unknown;
  uint64_t retry_count = 0;

  for (;;) {
    auto [tx, rx] = vf::oneshot<WireIncomingMessage>();
    auto inserted = pending_.insert(to, std::move(tx));
    if (!inserted) co_return std::unexpected(std::move(inserted.error()));
    PendingEntryGuard entry(pending_, to, *inserted);
    const uint64_t task_id = *inserted;
    std::optional<std::pair<PeerGen, uint64_t>> probe;
    std::optional<PeerGen> previous_target;
    if (traced)
      VARNOK_DEBUG(kLogTarget, "p2p call_raw waiting insert: self={} to={} msg_id={} task_id={} timeout_ms={}", self,
                   to, msg_id, task_id,
                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start).count());

    if (to == self) {
      auto snap = tier_snapshot();
      const auto& me = snap->self_peer_gen;
      auto buf = encode_wire_message_buf(
          msg_id, task_id, relay_head({self, me.node_start_time}, {to, me.node_start_time}, 0), body);
      if (!buf) co_return std::unexpected(std::move(buf.error()));
      dispatch(self, buf->to_bytes());
    } else {
      auto route = co_await router_.resolve(to, deadline);
      if (!route) co_return std::unexpected(std::move(route.error()));
      pending_.set_next_hop(task_id, route->next_hop);
      previous_target = route->target;
      const auto& me = route->snapshot->self_peer_gen;
      MsgPackRelay relay = relay_head(me, route->target, route->relay_hops);
      auto buf = encode_wire_message_buf(msg_id, task_id, relay, body);
      if (!buf) co_return std::unexpected(std::move(buf.error()));
      const size_t wire_len = buf->total_len();
      const bool ready = route->snapshot->is_transfer_rpc_ready(route->target);
      const auto epoch = route->snapshot->transfer_backend_epoch(route->target);
      std::optional<Bytes> fast_frame;
      if (epoch) {
        relay.remaining_hops = 0;
        auto fb = encode_wire_message_buf(msg_id, task_id, relay, body);
        if (!fb) co_return std::unexpected(std::move(fb.error()));
        fast_frame = fb->to_bytes();
      }
      RpcFastPath::Offer offer{.transfer_backend_epoch = epoch,
                               .self_label = self,
                               .target = route->target,
                               .to = to,
                               .task_id = task_id,
                               .metric_bytes = wire_len,
                               .wire = std::move(fast_frame),
                               .msg_id = msg_id,
                               .policy = policy,
                               .lane = route->lane,
                               .transfer_rpc_ready = ready,
                               .record_user_rpc_metric = true,
                               .remaining_hops = route->relay_hops};
      auto sent_epoch = co_await fast_path_.try_send(std::move(offer));
      if (sent_epoch) {
        probe.emplace(route->target, *sent_epoch);
        request_path_kind = RpcCallRequestPathKind::Fast;
        observation_.try_record_user_rpc_path_sample(msg_id, UserRpcPathKind::Fast, wire_len,
                                        us_since(start));
      } else {
        if (traced)
          VARNOK_DEBUG(kLogTarget, "p2p transport send used: self={} to={} msg_id={} task_id={} lane={}", self, to,
                       msg_id, task_id, lane_name(route->lane));
        auto transport = try_transport_handle();
        if (!transport) {
          co_return std::unexpected(P2pError{P2pError::RPCCallFailed{msg_id, transport.error().display()}});
        }
        auto sent = co_await (*transport)->send_data_buf(std::move(*buf), route->next_hop, task_id,
                                                         msg_id, route->lane);
        if (!sent) co_return std::unexpected(P2pError{P2pError::RPCCallFailed{msg_id, sent.error().debug()}});
        observation_.try_record_rpc_transport(to, TrafficDirection::Sent, wire_len);
        request_path_kind = RpcCallRequestPathKind::Slow;
        observation_.try_record_user_rpc_path_sample(msg_id, UserRpcPathKind::Slow, wire_len,
                                        us_since(start));
      }
    }

    if (!request_send_elapsed_us) {
      request_send_elapsed_us = static_cast<uint64_t>(us_since(start));
      caller_submit_ts_us = current_cross_process_monotonic_us();
    }
    auto now = std::chrono::steady_clock::now();
    std::chrono::nanoseconds wait = deadline > now ? deadline - now : 0ns;
    if (probe && wait > kFastPathWaitCap) wait = kFastPathWaitCap;
    // A response already delivered wins over the timer, even with nothing left to wait.
    auto got = co_await vf::timeout(wait, rx.recv());
    if (got) {
      if (*got) {
        entry.disarm();
        co_return RpcCallRawObservedOutput{.message = std::move(**got),
                                           .request_send_elapsed_us = *request_send_elapsed_us,
                                           .caller_submit_ts_us = caller_submit_ts_us,
                                           .request_path_kind = request_path_kind};
      }
      entry.remove();
      if (traced)
        VARNOK_WARN(kLogTarget, "p2p call_raw waiting channel closed: self={} to={} msg_id={} task_id={}", self,
                    to, msg_id, task_id);
      co_return std::unexpected(P2pError::other("RPC response channel error"));
    }
    entry.remove();
    if (probe) {
      auto snap = tier_snapshot();
      if (snap->is_transfer_rpc_ready(probe->first) &&
          snap->transfer_backend_epoch(probe->first) == probe->second) {
        VARNOK_WARN(kLogTarget, "p2p direct rpc fast path timed out waiting for response; marking peer lost: "
                    "self={} to={} msg_id={} task_id={} probe_timeout_ms={}",
                    self, to, msg_id, task_id,
                    std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
        emit_tier_event_best_effort(tier_event::TransferRpcPeerLost{
            probe->first, probe->second, "transfer rpc fast path timed out waiting for response"});
      }
    }
    std::optional<PeerGen> retry_target;
    if (retry_count == 0)
      retry_target =
          peer_generation_change_retry_target(*tier_snapshot(), to, previous_target, deadline);
    if (!retry_target) {
      if (traced)
        VARNOK_WARN(kLogTarget, "p2p call_raw waiting timeout: self={} to={} msg_id={} task_id={}",
                    self, to, msg_id, task_id);
      co_return std::unexpected(P2pError{P2pError::Timeout{"deadline has elapsed"}});
    }
    ++retry_count;
    VARNOK_WARN(kLogTarget, "p2p call_raw retry after target generation changed: self={} to={} msg_id={} "
                "previous_start_time={} current_start_time={} retry={}/{}",
                self, to, msg_id, previous_target->node_start_time, retry_target->node_start_time,
                retry_count, 1);
  }
}

namespace {

// Whether a frame to `to` on `route`'s own lane must go by transport; the fast path records why.
bool transport_only(RpcFastPath& fast_path, const OutgoingRoute& route, const std::string& self, const std::string& to,
                    uint64_t task_id, size_t wire_len, uint32_t msg_id, RpcTransportPolicy policy) {
  const auto& snap = *route.snapshot;
  return fast_path.bypass(RpcFastPath::Offer{.transfer_backend_epoch = snap.transfer_backend_epoch(route.target),
                                             .self_label = self,
                                             .target = route.target,
                                             .to = to,
                                             .task_id = task_id,
                                             .metric_bytes = wire_len,
                                             .wire = std::nullopt,
                                             .msg_id = msg_id,
                                             .policy = policy,
                                             .lane = route.lane,
                                             .transfer_rpc_ready = snap.is_transfer_rpc_ready(route.target),
                                             .record_user_rpc_metric = true,
                                             .remaining_hops = 0});
}

// One call of try_call_raw_direct from its pending entry to its end. Exactly one of the response
// path, the deadline sweep and a failed send claims it; an entry dropped unanswered (the table
// going away) ends the call with the channel error a waiting task would see.
class DirectCall {
 public:
  DirectCall(CallDeadlines& deadlines, SteadyTime deadline, SteadyTime start, uint32_t msg_id)
      : deadlines_(deadlines), deadline_(deadline), start_(start), msg_id_(msg_id) {}
  DirectCall(const DirectCall&) = delete;
  DirectCall& operator=(const DirectCall&) = delete;
  ~DirectCall() {
    if (done_ && claim()) done_(std::unexpected(P2pError::other("RPC response channel error")));
  }

  // Before the request leaves: from here on the call completes through `done`.
  void arm(P2pModule::RawCallDone done, uint64_t task_id) {
    done_ = std::move(done);
    task_id_ = task_id;
    request_send_elapsed_us_ = static_cast<uint64_t>(us_since(start_));
    caller_submit_ts_us_ = current_cross_process_monotonic_us();
    armed_.store(true, std::memory_order_release);
  }
  // The response, or nothing when the deadline passed. A response follows the request, which
  // leaves after arm(), but its way back to this thread can run through the peer process and the
  // kernel only, which order nothing between this process's threads; the flag does.
  void finish(std::optional<WireIncomingMessage> message) {
    if (!armed_.load(std::memory_order_acquire) || !claim()) return;
    if (!message) {
      if (should_trace_rpc_msg(msg_id_))
        VARNOK_WARN(kLogTarget, "p2p call_raw waiting timeout: to={} msg_id={} task_id={}", to_, msg_id_, task_id_);
      done_(std::unexpected(P2pError{P2pError::Timeout{"deadline has elapsed"}}));
      return;
    }
    deadlines_.remove(deadline_, task_id_);
    done_(RpcCallRawObservedOutput{.message = std::move(*message),
                                   .request_send_elapsed_us = request_send_elapsed_us_,
                                   .caller_submit_ts_us = caller_submit_ts_us_,
                                   .request_path_kind = RpcCallRequestPathKind::Slow});
  }
  void fail(P2pError error) {
    if (!claim()) return;
    deadlines_.remove(deadline_, task_id_);
    done_(std::unexpected(std::move(error)));
  }

  std::string to_;

 private:
  bool claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }

  P2pModule::RawCallDone done_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> claimed_{false};
  CallDeadlines& deadlines_;
  const SteadyTime deadline_;
  const SteadyTime start_;
  const uint32_t msg_id_;
  uint64_t task_id_ = 0;
  uint64_t request_send_elapsed_us_ = 0;
  uint64_t caller_submit_ts_us_ = 0;
};

}  // namespace

bool P2pModule::try_call_raw_direct(const std::string& to, uint32_t msg_id, const WireMessageBody& body,
                                    std::optional<std::chrono::nanoseconds> timeout, RpcTransportPolicy policy,
                                    RawCallDone& done) {
  const auto start = std::chrono::steady_clock::now();
  const std::string self = self_id();
  if (to == self) return false;
  auto route = router_.ready_lane_route(to);
  if (!route) return false;
  auto transport = try_transport_handle();
  if (!transport) return false;
  const auto& endpoint = (*transport)->endpoint(route->lane);
  if (!endpoint || !endpoint->supports_nonblocking_send()) return false;

  const auto deadline = start + timeout.value_or(kDefaultCallTimeout);
  auto call = std::make_shared<DirectCall>(deadlines_, deadline, start, msg_id);
  call->to_ = to;
  auto inserted = pending_.insert(to, PendingCallback([call](std::optional<WireIncomingMessage> m) {
                                    call->finish(std::move(m));
                                  }));
  if (!inserted) return false;  // the task path reports it
  const uint64_t task_id = *inserted;
  PendingEntryGuard entry(pending_, to, task_id);
  pending_.set_next_hop(task_id, route->next_hop);
  const auto& snap = *route->snapshot;
  auto buf = encode_wire_message_buf(msg_id, task_id, relay_head(snap.self_peer_gen, route->target, 0), body);
  if (!buf) return false;
  const size_t wire_len = buf->total_len();
  if (!transport_only(fast_path_, *route, self, to, task_id, wire_len, msg_id, policy)) return false;

  // Committed: from here every outcome reaches `done`.
  if (should_trace_rpc_msg(msg_id))
    VARNOK_DEBUG(kLogTarget, "p2p transport send used: self={} to={} msg_id={} task_id={} lane={}", self, to,
                 msg_id, task_id, lane_name(route->lane));
  call->arm(std::move(done), task_id);
  deadlines_.add(deadline, to, task_id);
  auto sent = (*transport)->try_send_now(
      p2p::TransportSendReq{std::move(*buf), route->next_hop, task_id, msg_id, TransportSendKind::Data, route->lane});
  if (!sent) {
    call->fail(P2pError{P2pError::RPCCallFailed{msg_id, sent.error().debug()}});
    return true;
  }
  entry.disarm();
  observation_.try_record_rpc_transport(to, TrafficDirection::Sent, wire_len);
  observation_.try_record_user_rpc_path_sample(msg_id, UserRpcPathKind::Slow, wire_len, us_since(start));
  return true;
}

// ---- inbound dispatch and matching ---------------------------------------------------------------

void P2pModule::regist_dispatch_raw(uint32_t msg_id, DispatchHandler handler) {
  auto boxed = std::make_shared<const DispatchHandler>(std::move(handler));
  std::unique_lock lock(dispatch_mu_);
  dispatch_table_[msg_id].swap(boxed);
  lock.unlock();
  // `boxed` now holds the replaced handler, released outside the lock.
}

bool P2pModule::register_rpc_response_msg_id(uint32_t msg_id) {
  std::unique_lock lock(response_ids_mu_);
  return !response_ids_.insert(msg_id).second;
}

bool P2pModule::is_matched_pending_response_head(const MsgPackHeadMeta& head,
                                                 std::string_view immediate_from) const {
  {
    std::shared_lock lock(response_ids_mu_);
    if (!response_ids_.contains(head.msg_id)) return false;
  }
  if (head.relay.logical_target_peer_id != self_id()) return false;
  if (head.relay.remaining_hops != 0) return false;
  const auto& source = head.relay.logical_source_peer_id;
  if (pending_.sent_via(source, head.task_id, immediate_from)) return true;
  // A response relayed back reaches us from a relay, not from the called peer.
  if (!pending_.contains(source, head.task_id)) return false;
  auto snap = tier_snapshot();
  auto sender = snap->peer_gen(immediate_from);
  return sender && is_current_relay_member(*snap, *sender);
}

std::expected<void, P2pError> P2pModule::complete_pending_call(std::string_view peer,
                                                               uint64_t task_id,
                                                               WireIncomingMessage message) {
  const bool traced = should_trace_rpc_msg(message.head.msg_id);
  auto completion = pending_.take(peer, task_id);
  if (!completion) {
    if (traced)
      VARNOK_WARN(kLogTarget, "p2p complete_pending_call miss: self={} from={} msg_id={} task_id={} "
                  "logical_source={} logical_target={}",
                  self_id(), peer, message.head.msg_id, task_id,
                  message.head.relay.logical_source_peer_id, message.head.relay.logical_target_peer_id);
    return {};
  }
  if (traced)
    VARNOK_DEBUG(kLogTarget, "p2p complete_pending_call hit: self={} from={} msg_id={} task_id={} "
                 "logical_source={} logical_target={}",
                 self_id(), peer, message.head.msg_id, task_id,
                 message.head.relay.logical_source_peer_id, message.head.relay.logical_target_peer_id);
  if (message.local_observe.complete_pending_call_ts_us == 0)
    message.local_observe.complete_pending_call_ts_us = current_cross_process_monotonic_us();
  return std::visit(
      vf::Overloaded{
          [&](PendingSender& sender) -> std::expected<void, P2pError> {
            if (!sender.send(std::move(message)))
              return std::unexpected(P2pError::other(
                  fmt::format("RPC response channel send failed: task_id={} from_node={}", task_id, peer)));
            return {};
          },
          [&](PendingCallback& callback) -> std::expected<void, P2pError> {
            callback(std::move(message));
            return {};
          }},
      *completion);
}

std::expected<void, P2pError> P2pModule::complete_pending_call_observed(
    std::string_view immediate_from, WireIncomingMessage message) {
  // Only a response that answers a call of ours through an acceptable sender completes it.
  if (!is_matched_pending_response_head(message.head, immediate_from)) return {};
  const auto& relay = message.head.relay;
  auto self = self_id();
  if (self == relay.logical_target_peer_id && self != relay.logical_source_peer_id)
    observation_.try_record_rpc_transport(relay.logical_source_peer_id, TrafficDirection::Received,
                                          message.body.size());
  std::string peer = relay.logical_source_peer_id;
  uint64_t task_id = message.head.task_id;
  return complete_pending_call(peer, task_id, std::move(message));
}

bool P2pModule::verify_peer(std::string_view id, int64_t start_time) const {
  auto m = cluster_manager()->get_member_info_cached(id);
  return m && m->node_start_time == start_time;
}

bool P2pModule::verify_peer_id(std::string_view id) const {
  return cluster_manager()->get_member_info_cached(id).has_value();
}

bool P2pModule::should_accept_inbound_peer_wire_head(std::string_view id, int64_t start_time,
                                                     const MsgPackHeadMeta* head) const {
  if (verify_peer(id, start_time)) return true;
  // An unverified peer is accepted only with the answer to a call that was sent to it.
  return head && is_matched_pending_response_head(*head, id) &&
         pending_.sent_via(head->relay.logical_source_peer_id, head->task_id, id);
}

void P2pModule::dispatch(std::string from, Bytes frame) {
  dispatch_with_local_observe(std::move(from), std::move(frame),
                              RpcTransportPolicy::ForceTransport, InboundLocalObserve{});
}

// The routing snapshot follows membership one tier-manager step behind, so a peer that the
// transport has just admitted from the membership cache may have no run in it yet; its first frames
// are checked against that cache instead of being lost. A run the snapshot knows is authoritative.
bool P2pModule::is_peer_gen_current_for_dispatch(const TierSnapshot& snap, const PeerGen& gen) const {
  if (verify_peer_gen_is_current(snap, gen)) return true;
  if (snap.peer_gen(gen.peer_id)) return false;
  auto member = peer_gen_from_members(gen.peer_id);
  return member && *member == gen;
}

void P2pModule::dispatch_with_local_observe(std::string from, Bytes frame,
                                            RpcTransportPolicy policy,
                                            InboundLocalObserve observe) {
  auto decoded = decode_head(frame.span());
  if (!decoded) {
    VARNOK_ERROR(kLogTarget, "Failed to decode message head: {}", decoded.error().debug());
    return;
  }
  const auto& [head, head_len] = *decoded;
  const auto& r = head.relay;
  auto snap = tier_snapshot();
  if (r.remaining_hops > kMaxRelayHops) {
    VARNOK_ERROR(kLogTarget, "Dropping message with invalid remaining_hops: from_node={}, logical_source={}, "
                 "logical_target={}, msg_id={}, task_id={}, remaining_hops={}",
                 from, r.logical_source_peer_id, r.logical_target_peer_id, head.msg_id, head.task_id,
                 r.remaining_hops);
    return;
  }
  const bool matched = is_matched_pending_response_head(head, from);
  if (!matched &&
      (!is_peer_gen_current_for_dispatch(*snap, {r.logical_source_peer_id, r.logical_source_node_start_time}) ||
       !is_peer_gen_current_for_dispatch(*snap, {r.logical_target_peer_id, r.logical_target_node_start_time}))) {
    VARNOK_ERROR(kLogTarget, "Dropping message due to peer generation mismatch: from_node={}, "
                 "logical_source={}({}), logical_target={}({}), msg_id={}, task_id={}",
                 from, r.logical_source_peer_id, r.logical_source_node_start_time,
                 r.logical_target_peer_id, r.logical_target_node_start_time, head.msg_id, head.task_id);
    return;
  }
  if (r.remaining_hops != 0 &&
      same_share_group(*snap, r.logical_source_peer_id, r.logical_target_peer_id)) {
    VARNOK_ERROR(kLogTarget, "Dropping relayed same-group frame: from_node={}, logical_source={}, "
                 "logical_target={}, msg_id={}, task_id={}, remaining_hops={}",
                 from, r.logical_source_peer_id, r.logical_target_peer_id, head.msg_id, head.task_id,
                 r.remaining_hops);
    return;
  }
  auto sender = snap->peer_gen(from);
  if (!sender) sender = peer_gen_from_members(from);
  if (!sender && !matched) {
    VARNOK_ERROR(kLogTarget, "Dropping frame: immediate sender not in TierSnapshot: from_node={}, "
                 "logical_source={}, logical_target={}, msg_id={}, task_id={}",
                 from, r.logical_source_peer_id, r.logical_target_peer_id, head.msg_id, head.task_id);
    return;
  }
  if (r.logical_target_peer_id == snap->self_peer_gen.peer_id) {
    if (r.remaining_hops != 0) {
      VARNOK_ERROR(kLogTarget, "Dropping target frame with unexpected remaining_hops: from_node={}, "
                   "logical_source={}, logical_target={}, msg_id={}, task_id={}, remaining_hops={}",
                   from, r.logical_source_peer_id, r.logical_target_peer_id, head.msg_id, head.task_id,
                   r.remaining_hops);
      return;
    }
    bool accepted = matched ||
                    (sender && *sender == PeerGen{r.logical_source_peer_id,
                                                  r.logical_source_node_start_time}) ||
                    (sender && is_current_relay_member(*tier_snapshot(), *sender));
    if (!accepted) {
      VARNOK_ERROR(kLogTarget, "Dropping target frame: immediate sender is not logical source or relay: "
                   "from_node={}, logical_source={}, logical_target={}, msg_id={}, task_id={}",
                   from, r.logical_source_peer_id, r.logical_target_peer_id, head.msg_id, head.task_id);
      return;
    }
    snap.reset();
    dispatch_local_frame(std::move(from), frame, head_len, head, policy, observe, matched);
    return;
  }
  if (matched) {
    VARNOK_ERROR(kLogTarget, "Dropping matched pending response with non-local logical target: from_node={}, "
                 "logical_source={}, logical_target={}, msg_id={}, task_id={}",
                 from, r.logical_source_peer_id, r.logical_target_peer_id, head.msg_id, head.task_id);
    return;
  }
  relay_.enqueue(RelayForwarder::Item{.from_node = std::move(from),
                                      .wire = std::move(frame),
                                      .policy = policy,
                                      .local_observe = observe},
                 head);
}

void P2pModule::dispatch_local_frame(std::string from, const Bytes& frame, size_t head_len,
                                     const MsgPackHeadMeta& head, RpcTransportPolicy policy,
                                     InboundLocalObserve observe, bool matched) {
  const auto& r = head.relay;
  auto self = self_id();
  if (policy == RpcTransportPolicy::ForceTransport && self == r.logical_target_peer_id &&
      self != r.logical_source_peer_id)
    observation_.try_record_rpc_transport(r.logical_source_peer_id, TrafficDirection::Received, frame.size());
  if (should_trace_rpc_msg(head.msg_id))
    VARNOK_DEBUG(kLogTarget, "p2p dispatch accepted: self={} from_node={} msg_id={} task_id={} logical_source={} "
                 "logical_target={} remaining_hops={} matched_pending_response={}",
                 self, from, head.msg_id, head.task_id, r.logical_source_peer_id,
                 r.logical_target_peer_id, r.remaining_hops, matched);
  Bytes body = frame.slice(head_len, frame.size() - head_len);
  observe.handler_dispatch_ts_us = current_cross_process_monotonic_us();
  std::shared_ptr<const DispatchHandler> handler;
  {
    std::shared_lock lock(dispatch_mu_);
    if (auto it = dispatch_table_.find(head.msg_id); it != dispatch_table_.end())
      handler = it->second;
  }
  if (!handler) {
    VARNOK_WARN(kLogTarget, "No handler found for msg_id {} from node {}, msg_id hash: {}",
                head.msg_id, r.logical_source_peer_id,
                calculate_hash_str(std::string_view(reinterpret_cast<const char*>(&head.msg_id), 4)));
    return;
  }
  // The handler was copied out of the table, so it may register handlers itself.
  auto result = (*handler)(from, *this, head, body, policy, observe);
  if (!result) VARNOK_ERROR(kLogTarget, "Message handling failed: {}", result.error().debug());
}

// ---- responses -----------------------------------------------------------------------------------

namespace {

bool fallback_eligible(const P2pError& e) {
  return e.get_if<P2pError::NoConnectionReady>() || e.get_if<P2pError::NodeNotConnected>() ||
         e.get_if<P2pError::NodePortNotReady>() || e.get_if<P2pError::ConnectionError>() ||
         e.get_if<P2pError::SendFailed>() || e.get_if<P2pError::ShmTransportNotStarted>();
}

}  // namespace

void P2pModule::record_transport_success(std::string_view to, uint32_t msg_id, size_t wire,
                                         const RpcResponseObserveContext& observe) {
  observation_.try_record_rpc_transport(to, TrafficDirection::Sent, wire);
  observation_.try_record_user_rpc_path_sample(msg_id, UserRpcPathKind::Slow, wire,
                                  us_since(observe.created_at));
  observation_.try_record_rpc_response_submitted(observe, wire);
}

Task<std::expected<void, P2pError>> P2pModule::send_via_reply_next_hop_owner_path(
    const std::string& logical_target, const std::string& reply_next_hop,
    const WireMessageBody& fast_body, const WireMessageBody& transport_body, uint32_t msg_id,
    uint64_t task_id, RpcTransportPolicy policy, const RpcResponseObserveContext& observe,
    bool& sent) {
  sent = false;
  if (msg_id != msg_id::UserRpcResp || logical_target == reply_next_hop) co_return std::expected<void, P2pError>{};
  auto snap = tier_snapshot();
  const auto& me = snap->self_peer_gen;
  if (same_share_group(*snap, me.peer_id, logical_target)) co_return std::expected<void, P2pError>{};
  auto requester = snap->peer_gen(logical_target);
  auto owner = snap->peer_gen(reply_next_hop);
  if (!requester || !owner) co_return std::expected<void, P2pError>{};
  P2pLane lane;
  if (snap->is_send_ready_intra_effective(*owner)) lane = P2pLane::IntraMachine;
  else if (snap->is_send_ready_direct(*owner)) lane = P2pLane::Direct;
  else co_return std::expected<void, P2pError>{};
  MsgPackRelay relay = relay_head(me, *requester, kMaxRelayHops);
  auto fast_buf = encode_wire_message_buf(msg_id, task_id, relay, fast_body);
  if (!fast_buf) co_return std::unexpected(std::move(fast_buf.error()));
  const size_t fast_len = fast_buf->total_len();
  RpcFastPath::Offer offer{.transfer_backend_epoch = snap->transfer_backend_epoch(*owner),
                           .self_label = me.peer_id,
                           .target = *owner,
                           .to = reply_next_hop,
                           .task_id = task_id,
                           .metric_bytes = fast_len,
                           .wire = fast_buf->to_bytes(),
                           .msg_id = msg_id,
                           .policy = policy,
                           .lane = lane,
                           .transfer_rpc_ready = snap->is_transfer_rpc_ready(*owner),
                           .record_user_rpc_metric = true,
                           .remaining_hops = kMaxRelayHops};
  auto epoch = co_await fast_path_.try_send(std::move(offer));
  if (epoch) {
    observation_.try_record_user_rpc_path_sample(msg_id, UserRpcPathKind::Fast, fast_len,
                                    us_since(observe.created_at));
    observation_.try_record_rpc_response_submitted(observe, fast_len);
    sent = true;
    co_return std::expected<void, P2pError>{};
  }
  auto buf = encode_wire_message_buf(msg_id, task_id, relay, transport_body);
  if (!buf) co_return std::unexpected(std::move(buf.error()));
  const size_t len = buf->total_len();
  auto transport = try_transport_handle();
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  auto r = co_await (*transport)->send_data_buf(std::move(*buf), reply_next_hop, task_id, msg_id, lane);
  if (!r) co_return std::unexpected(std::move(r.error()));
  record_transport_success(logical_target, msg_id, len, observe);
  sent = true;
  co_return std::expected<void, P2pError>{};
}

Task<std::expected<bool, P2pError>> P2pModule::try_send_response_via_reply_next_hop_fallback(
    const std::string& logical_target, const std::string& reply_next_hop,
    const WireMessageBody& transport_body, uint32_t msg_id, uint64_t task_id,
    const RpcResponseObserveContext& observe) {
  if (logical_target == reply_next_hop) co_return false;
  auto snap = tier_snapshot();
  auto requester = snap->peer_gen(logical_target);
  if (!requester) co_return false;
  auto hop = snap->peer_gen(reply_next_hop);
  if (!hop) co_return false;
  const auto& me = snap->self_peer_gen;
  P2pLane lane = (snap->is_send_ready_intra_effective(*hop) ||
                  same_share_group(*snap, me.peer_id, reply_next_hop))
                     ? P2pLane::IntraMachine
                     : P2pLane::Direct;
  auto buf = encode_wire_message_buf(msg_id, task_id, relay_head(me, *requester, kMaxRelayHops), transport_body);
  if (!buf) co_return std::unexpected(std::move(buf.error()));
  const size_t len = buf->total_len();
  auto transport = try_transport_handle();
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  auto r = co_await (*transport)->send_data_buf(std::move(*buf), reply_next_hop, task_id, msg_id, lane);
  if (!r) co_return std::unexpected(std::move(r.error()));
  VARNOK_WARN(kLogTarget, "p2p response fallback via reply_next_hop: self={} logical_target={} reply_next_hop={} "
              "msg_id={} task_id={} lane={} remaining_hops={}",
              me.peer_id, logical_target, reply_next_hop, msg_id, task_id, lane_name(lane),
              kMaxRelayHops);
  record_transport_success(logical_target, msg_id, len, observe);
  co_return true;
}

std::optional<std::expected<void, P2pError>> P2pModule::try_send_resp_raw_direct(
    const std::string& logical_target, const std::string& reply_next_hop, uint64_t task_id, uint32_t msg_id,
    RpcTransportPolicy policy, const RpcResponseObserveContext& observe, const WireMessageBody& body) {
  // User-RPC responses have their trace rewritten and an owner path of their own.
  if (msg_id == msg_id::UserRpcResp) return std::nullopt;
  const std::string self = self_id();
  if (logical_target == self) return std::nullopt;
  auto route = router_.ready_lane_route(logical_target);
  if (!route) return std::nullopt;
  auto transport = try_transport_handle();
  if (!transport) return std::nullopt;
  const auto& endpoint = (*transport)->endpoint(route->lane);
  if (!endpoint || !endpoint->supports_nonblocking_send()) return std::nullopt;
  const auto& snap = *route->snapshot;
  auto buf = encode_wire_message_buf(msg_id, task_id, relay_head(snap.self_peer_gen, route->target, 0), body);
  if (!buf) return std::nullopt;
  const size_t len = buf->total_len();
  if (!transport_only(fast_path_, *route, self, logical_target, task_id, len, msg_id, policy)) return std::nullopt;
  if (should_trace_rpc_msg(msg_id))
    VARNOK_DEBUG(kLogTarget, "p2p resp transport send used: self={} to={} msg_id={} task_id={} lane={}", self,
                 logical_target, msg_id, task_id, lane_name(route->lane));
  auto sent = (*transport)->try_send_now(
      p2p::TransportSendReq{std::move(*buf), route->next_hop, task_id, msg_id, TransportSendKind::Data, route->lane});
  if (sent) {
    record_transport_success(logical_target, msg_id, len, observe);
    return std::expected<void, P2pError>{};
  }
  if (route->next_hop != reply_next_hop && fallback_eligible(sent.error())) return std::nullopt;
  observation_.try_record_rpc_response_submit_failed();
  return std::unexpected(std::move(sent.error()));
}

Task<std::expected<void, P2pError>> P2pModule::send_resp_raw(
    std::string logical_target, std::string reply_next_hop, uint64_t task_id, uint32_t msg_id,
    RpcTransportPolicy policy, RpcResponseObserveContext observe, WireMessageBody body) {
  const std::string self = self_id();
  if (logical_target == self) {
    auto snap = tier_snapshot();
    const int64_t st = snap->self_peer_gen.node_start_time;
    auto buf = encode_wire_message_buf(msg_id, task_id, relay_head({self, st}, {logical_target, st}, 0),
                                       std::move(body));
    if (!buf) co_return std::unexpected(std::move(buf.error()));
    const size_t len = buf->total_len();
    Bytes frame = buf->to_bytes();
    bool is_response;
    {
      std::shared_lock lock(response_ids_mu_);
      is_response = response_ids_.contains(msg_id);
    }
    if (is_response && has_pending_call(self, task_id)) {
      auto decoded = decode_head(frame.span());
      if (!decoded) co_return std::unexpected(std::move(decoded.error()));
      uint64_t now = current_cross_process_monotonic_us();
      InboundLocalObserve obs;
      obs.frame_recv_done_ts_us = obs.dispatch_enqueued_ts_us = obs.dispatch_started_ts_us =
          obs.handler_dispatch_ts_us = now;
      auto head_len = decoded->second;
      auto done = complete_pending_call_observed(
          self, WireIncomingMessage{std::move(decoded->first), self,
                                    frame.slice(head_len, frame.size() - head_len), obs});
      if (!done) co_return std::unexpected(std::move(done.error()));
    } else {
      dispatch(self, std::move(frame));
    }
    observation_.try_record_rpc_response_submitted(observe, len);
    co_return std::expected<void, P2pError>{};
  }

  const auto deadline = std::chrono::steady_clock::now() + kResponseRouteDeadline;
  WireMessageBody fast_body = body;
  WireMessageBody transport_body = std::move(body);
  if (msg_id == msg_id::UserRpcResp) {
    auto t = P2pObservation::rewrite_user_rpc_response_observe_trace_path_kind(transport_body, UserRpcPathKind::Slow);
    if (!t) co_return std::unexpected(std::move(t.error()));
    auto f = P2pObservation::rewrite_user_rpc_response_observe_trace_path_kind(fast_body, UserRpcPathKind::Fast);
    if (!f) co_return std::unexpected(std::move(f.error()));
    transport_body = std::move(*t);
    fast_body = std::move(*f);
  }

  bool owner_sent = false;
  auto owner = co_await send_via_reply_next_hop_owner_path(logical_target, reply_next_hop,
                                                           fast_body, transport_body, msg_id,
                                                           task_id, policy, observe, owner_sent);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (owner_sent) co_return std::expected<void, P2pError>{};

  auto route = co_await router_.resolve(logical_target, deadline);
  if (!route) {
    auto fb = co_await try_send_response_via_reply_next_hop_fallback(
        logical_target, reply_next_hop, transport_body, msg_id, task_id, observe);
    if (fb && *fb) co_return std::expected<void, P2pError>{};
    observation_.try_record_rpc_response_submit_failed();
    if (fb) co_return std::unexpected(std::move(route.error()));
    VARNOK_WARN(kLogTarget, "p2p response reply_next_hop fallback failed: logical_target={} reply_next_hop={} "
                "msg_id={} task_id={} route_err={} fallback_err={}",
                logical_target, reply_next_hop, msg_id, task_id, route.error().debug(),
                fb.error().debug());
    co_return std::unexpected(std::move(fb.error()));
  }

  const auto& me = route->snapshot->self_peer_gen;
  MsgPackRelay relay = relay_head(me, route->target, 0);
  auto fast_buf = encode_wire_message_buf(msg_id, task_id, relay, std::move(fast_body));
  if (!fast_buf) co_return std::unexpected(std::move(fast_buf.error()));
  const size_t fast_len = fast_buf->total_len();
  RpcFastPath::Offer offer{.transfer_backend_epoch = route->snapshot->transfer_backend_epoch(route->target),
                           .self_label = self,
                           .target = route->target,
                           .to = logical_target,
                           .task_id = task_id,
                           .metric_bytes = fast_len,
                           .wire = fast_buf->to_bytes(),
                           .msg_id = msg_id,
                           .policy = policy,
                           .lane = route->lane,
                           .transfer_rpc_ready = route->snapshot->is_transfer_rpc_ready(route->target),
                           .record_user_rpc_metric = true,
                           .remaining_hops = 0};
  auto epoch = co_await fast_path_.try_send(std::move(offer));
  if (epoch) {
    observation_.try_record_user_rpc_path_sample(msg_id, UserRpcPathKind::Fast, fast_len,
                                    us_since(observe.created_at));
    observation_.try_record_rpc_response_submitted(observe, fast_len);
    co_return std::expected<void, P2pError>{};
  }

  relay.remaining_hops = route->relay_hops;
  auto buf = encode_wire_message_buf(msg_id, task_id, relay, transport_body);
  if (!buf) co_return std::unexpected(std::move(buf.error()));
  const size_t len = buf->total_len();
  if (should_trace_rpc_msg(msg_id))
    VARNOK_DEBUG(kLogTarget, "p2p resp transport send used: self={} to={} msg_id={} task_id={} lane={}",
                 self, logical_target, msg_id, task_id, lane_name(route->lane));
  const std::string initial_dest = route->next_hop;
  auto transport = try_transport_handle();
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  auto sent = co_await (*transport)->send_data_buf(std::move(*buf), route->next_hop, task_id,
                                                   msg_id, route->lane);
  if (sent) {
    record_transport_success(logical_target, msg_id, len, observe);
    co_return std::expected<void, P2pError>{};
  }
  if (initial_dest == reply_next_hop || !fallback_eligible(sent.error())) {
    observation_.try_record_rpc_response_submit_failed();
    co_return std::unexpected(std::move(sent.error()));
  }
  auto fb = co_await try_send_response_via_reply_next_hop_fallback(
      logical_target, reply_next_hop, transport_body, msg_id, task_id, observe);
  if (fb && *fb) co_return std::expected<void, P2pError>{};
  observation_.try_record_rpc_response_submit_failed();
  if (fb) co_return std::unexpected(std::move(sent.error()));
  VARNOK_WARN(kLogTarget, "p2p response reply_next_hop send-fail fallback failed: logical_target={} "
              "reply_next_hop={} initial_dest={} msg_id={} task_id={} send_err={} fallback_err={}",
              logical_target, reply_next_hop, initial_dest, msg_id, task_id, sent.error().debug(),
              fb.error().debug());
  co_return std::unexpected(std::move(fb.error()));
}

}  // namespace communication_core
