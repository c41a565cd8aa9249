// RpcFastPath: the transfer engine's RPC fast path as the node core uses it.
#include "communication_core/p2p/core/p2p_fast_path.h"

#include "communication_core/p2p/core/p2p_internal.h"
#include "communication_core/p2p/core/p2p_module.h"
#include "varnok_framework/panic.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace communication_core {

namespace vf = varnok_framework;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::string_view bypass_name(UserRpcFastPathMetricKind kind) {
  switch (kind) {
    case UserRpcFastPathMetricKind::BypassTransportPolicy: return "BypassTransportPolicy";
    case UserRpcFastPathMetricKind::BypassLaneNotDirect: return "BypassLaneNotDirect";
    case UserRpcFastPathMetricKind::BypassRemainingHops: return "BypassRemainingHops";
    case UserRpcFastPathMetricKind::BypassPeerNotReady: return "BypassPeerNotReady";
    case UserRpcFastPathMetricKind::BypassBackendEpochMissing: return "BypassBackendEpochMissing";
    case UserRpcFastPathMetricKind::FallbackSendNotReady: return "FallbackSendNotReady";
    case UserRpcFastPathMetricKind::FallbackSendError: return "FallbackSendError";
  }
  return "Unknown";
}

}  // namespace

void TransferRpcFastPathInboundDispatch::push(TransferRpcFastPathInbound m) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(m));
  }
  notify_.notify_one();
}

std::optional<TransferRpcFastPathInbound> TransferRpcFastPathInboundDispatch::try_pop() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  auto m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

Task<void> TransferRpcFastPathInboundDispatch::wait() { return notify_.notified(); }

bool RpcFastPath::bypass(const Offer& o) {
  std::optional<UserRpcFastPathMetricKind> bypass;
  if (o.policy == RpcTransportPolicy::ForceTransport)
    bypass = UserRpcFastPathMetricKind::BypassTransportPolicy;
  else if (!o.transfer_rpc_ready)
    bypass = UserRpcFastPathMetricKind::BypassPeerNotReady;
  else if (!o.transfer_backend_epoch)
    bypass = UserRpcFastPathMetricKind::BypassBackendEpochMissing;
  if (!bypass) return false;
  if (o.record_user_rpc_metric)
    module_.observation().try_record_user_rpc_fast_path_metric(o.msg_id, *bypass, o.metric_bytes);
  if (should_trace_rpc_msg(o.msg_id)) {
    VARNOK_INFO(kLogTarget, "p2p direct rpc fast path bypassed; transport send required: self={} to={} "
                "msg_id={} task_id={} reason={} transport_policy={} lane={} remaining_hops={} "
                "transfer_rpc_ready={} transfer_backend_epoch={}",
                o.self_label, o.to, o.msg_id, o.task_id, bypass_name(*bypass),
                policy_name(o.policy), lane_name(o.lane), o.remaining_hops, o.transfer_rpc_ready,
                o.transfer_backend_epoch ? fmt::format("Some({})", *o.transfer_backend_epoch)
                                         : std::string("None"));
  }
  return true;
}

Task<std::optional<uint64_t>> RpcFastPath::try_send(Offer o) {
  if (bypass(o)) co_return std::nullopt;
  const bool traced = should_trace_rpc_msg(o.msg_id);
  if (!o.wire) co_return std::nullopt;
  auto* fp = fast_path_.get();
  if (!fp) co_return std::nullopt;
  const uint64_t epoch = *o.transfer_backend_epoch;
  const size_t wire_len = o.wire->size();
  auto result = co_await (*fp)->try_send_wire_direct(o.target, epoch, std::move(*o.wire));
  auto report_if_still_ready = [&](std::string reason) {
    auto snap = module_.tier_snapshot();
    if (snap->is_transfer_rpc_ready(o.target))
      module_.emit_tier_event_best_effort(tier_event::TransferRpcPeerLost{
          o.target, snap->transfer_backend_epoch(o.target), std::move(reason)});
  };
  if (result && *result) {
    if (traced)
      VARNOK_INFO(kLogTarget, "p2p direct rpc fast path used: self={} to={} msg_id={} task_id={}",
                  module_.self_id(), o.target.peer_id, o.msg_id, o.task_id);
    module_.observation().try_record_rpc_transport(o.target.peer_id, TrafficDirection::Sent, wire_len);
    co_return epoch;
  }
  if (result) {
    if (o.record_user_rpc_metric)
      module_.observation().try_record_user_rpc_fast_path_metric(
          o.msg_id, UserRpcFastPathMetricKind::FallbackSendNotReady, o.metric_bytes);
    if (traced)
      VARNOK_INFO(kLogTarget, "p2p direct rpc fast path not ready; transport fallback: self={} to={} msg_id={} "
                  "task_id={}",
                  module_.self_id(), o.target.peer_id, o.msg_id, o.task_id);
    report_if_still_ready("transfer rpc fast path returned not ready during direct send");
    co_return std::nullopt;
  }
  if (traced)
    VARNOK_WARN(kLogTarget, "p2p direct rpc fast path error; transport fallback: self={} to={} msg_id={} "
                "task_id={} err={}",
                module_.self_id(), o.target.peer_id, o.msg_id, o.task_id, result.error());
  report_if_still_ready(fmt::format("transfer rpc fast path direct send failed: {}", result.error()));
  if (o.record_user_rpc_metric)
    module_.observation().try_record_user_rpc_fast_path_metric(
        o.msg_id, UserRpcFastPathMetricKind::FallbackSendError, o.metric_bytes);
  VARNOK_WARN(kLogTarget, "p2p direct rpc fast path send failed, fallback to transport peer={} msg_id={} "
              "task_id={} err={}",
              o.target.peer_id, o.msg_id, o.task_id, result.error());
  co_return std::nullopt;
}

void RpcFastPath::attach(std::shared_ptr<TransferRpcFastPath> fast_path) {
  if (!fast_path_.set(std::move(fast_path))) vf::panic("P2pModule rpc_fast_path attached twice");
}

std::expected<void, P2pError> RpcFastPath::maybe_start_inbound_dispatch() {
  auto* fp = fast_path_.get();
  if (!fp || dispatch_started_.load()) return {};
  auto dispatch = std::make_shared<TransferRpcFastPathInboundDispatch>();
  if (auto r = (*fp)->attach_inbound_dispatch(dispatch); !r)
    return std::unexpected(P2pError::other(r.error()));
  dispatch_started_.store(true);
  module_.view()->spawn("p2p_rpc_fast_path_dispatch",
                        inbound_dispatch_loop(module_.weak_from_this(), std::move(dispatch)));
  return {};
}

Task<void> RpcFastPath::inbound_dispatch_loop(std::weak_ptr<P2pModule> weak,
                                              std::shared_ptr<TransferRpcFastPathInboundDispatch> d) {
  std::weak_ptr<P2pModuleViewTrait> view_weak;
  std::string self;
  if (auto module = weak.lock()) {
    view_weak = module->view();
    self = module->self_id();
  }
  std::optional<Task<void>> shutdown;
  if (auto v = view_weak.lock()) shutdown.emplace(v->wait_shutdown());
  else co_return;
  for (;;) {
    while (auto m = d->try_pop()) {
      auto module = weak.lock();
      if (!module) co_return;
      if (auto head = decode_head(m->frame.span());
          head && should_trace_rpc_msg(head->first.msg_id))
        VARNOK_DEBUG(kLogTarget, "p2p rpc fast path inbound dequeued: self={} from={} msg_id={} task_id={} "
                     "logical_source={} logical_target={}",
                     self, m->from_node, head->first.msg_id, head->first.task_id,
                     head->first.relay.logical_source_peer_id, head->first.relay.logical_target_peer_id);
      const uint64_t now = current_cross_process_monotonic_us();
      auto words = m->observe;
      for (size_t i = 3; i <= 6; ++i) words[i] = now;
      module->dispatch_with_local_observe(std::move(m->from_node), std::move(m->frame),
                                          RpcTransportPolicy::AllowTransferRpcFastPath,
                                          InboundLocalObserve::from_words(words));
    }
    auto woke = co_await (std::move(*shutdown) || d->wait());
    if (woke.index() == 0) co_return;
    auto v = view_weak.lock();
    if (!v) co_return;
    shutdown.emplace(v->wait_shutdown());
  }
}

}  // namespace communication_core
