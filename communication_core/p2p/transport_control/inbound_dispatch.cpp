#include "communication_core/p2p/transport_control/inbound_dispatch.h"

#include "communication_core/p2p/core/p2p_internal.h"
#include "communication_core/p2p/core/p2p_module.h"
#include "varnok_util/log/log.h"

#include <optional>

namespace communication_core::p2p {
namespace {

constexpr std::string_view kLog = "communication_core::p2p::transport_control";

std::optional<int64_t> cached_start_time(P2pModule& module, std::string_view node) {
  auto view = module.view();
  if (!view) return std::nullopt;
  auto m = view->cluster_manager()->get_member_info_cached(node);
  if (!m) return std::nullopt;
  return m->node_start_time;
}

}  // namespace

void dispatch_inbound_wire(P2pModule& module, std::string from_node, bool skip_verify,
                           uint64_t verify_start_time, Bytes body, uint8_t dispatch_flag,
                           InboundLocalObserve observe) {
  auto decoded = decode_head(body.span());
  if (!decoded) {
    VARNOK_WARN(kLog, "transport inbound dispatch dropped malformed wire: from_node={} err={}",
                from_node, decoded.error().debug());
    return;
  }
  auto& [head, head_len] = *decoded;
  const bool matched = module.is_matched_pending_response_head(head, from_node);
  if (!skip_verify && !matched &&
      !module.verify_peer(from_node, static_cast<int64_t>(verify_start_time))) {
    auto cached = cached_start_time(module, from_node);
    VARNOK_WARN(kLog,
                "transport inbound dispatch dropped verify mismatch: from_node={} "
                "verify_start_time={} cached_start_time={}",
                from_node, verify_start_time,
                cached ? fmt::format("Some({})", *cached) : std::string("None"));
    return;
  }
  if (observe.dispatch_started_ts_us == 0)
    observe.dispatch_started_ts_us = current_cross_process_monotonic_us();
  if (!matched) {
    auto policy = dispatch_flag == 0 ? RpcTransportPolicy::AllowTransferRpcFastPath
                                     : RpcTransportPolicy::ForceTransport;
    module.dispatch_with_local_observe(std::move(from_node), std::move(body), policy, observe);
    return;
  }
  Bytes payload = body.slice(head_len, body.size() - head_len);
  auto done = module.complete_pending_call_observed(
      from_node, WireIncomingMessage{std::move(head), from_node, std::move(payload), observe});
  if (!done)
    VARNOK_WARN(kLog,
                "transport inbound dispatch failed to complete pending response: from_node={} "
                "err={}",
                from_node, done.error().debug());
}

void ModuleInboundSink::dispatch_inbound_wire(std::string from_node, bool skip_verify,
                                              uint64_t verify_start_time, Bytes body,
                                              uint8_t dispatch_flag, InboundLocalObserve observe) {
  if (auto module = module_.lock())
    p2p::dispatch_inbound_wire(*module, std::move(from_node), skip_verify, verify_start_time,
                               std::move(body), dispatch_flag, observe);
}

}  // namespace communication_core::p2p
