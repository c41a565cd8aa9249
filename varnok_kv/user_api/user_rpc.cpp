#include "varnok_kv/user_api/user_rpc.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "varnok_davad/rpc_call.h"
#include "varnok_davad_contract/surface.h"

namespace varnok_kv::user_rpc {

namespace {

using Clock = std::chrono::steady_clock;
using varnok_davad::p2p::rpc::duration_to_i64_us;
using varnok_davad::p2p::rpc::MsgPack;
using varnok_davad_contract::p2p::rpc::current_cross_process_monotonic_us;
using varnok_davad_contract::p2p::surface::UserRpcReq;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min())
                                            : sum;
}

// Any u64 of milliseconds as a duration, the largest ones clamped.
std::chrono::nanoseconds timeout_of(std::uint64_t timeout_ms) {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  return std::chrono::milliseconds(std::min(timeout_ms, kMaxMs));
}

}  // namespace

std::expected<void, KvError> check_user_rpc_timeout(std::uint64_t timeout_ms) {
  if (timeout_ms >= kMinUserRpcTimeoutMs) return {};
  return std::unexpected(KvError(ApiError::InvalidArgument{
      fmt::format("timeout_ms must be >= {} (got {})", kMinUserRpcTimeoutMs, timeout_ms)}));
}

Task<std::expected<UserRpcCallObservation, KvError>> user_rpc_call_observed(
    P2pModuleView p2p_view, std::string target, std::string path, Bytes payload, std::uint64_t timeout_ms) {
  if (auto allowed = check_user_rpc_timeout(timeout_ms); !allowed) co_return std::unexpected(std::move(allowed.error()));
  MsgPack<UserRpcReq> request;
  request.serialize_part.path = path;
  request.raw_bytes.push_back(std::move(payload));
  const auto start = Clock::now();
  const std::int64_t send_stamp_us = current_cross_process_monotonic_us();
  const auto module = p2p_view.p2p_module();
  auto called = co_await varnok_davad::p2p::rpc::call_rpc_observed<UserRpcReq>(*module, std::move(target),
                                                                               std::move(request), timeout_of(timeout_ms));
  if (!called) co_return std::unexpected(KvError(std::move(called.error())));
  const std::int64_t call_us = duration_to_i64_us(Clock::now() - start);

  const auto& answer = called->response.serialize_part;
  if (auto outcome = try_from_code(static_cast<std::int32_t>(answer.code), answer.error_json); !outcome) {
    co_return std::unexpected(std::move(outcome.error()));
  }
  const auto& parts = called->response.raw_bytes;
  if (parts.empty()) co_return std::unexpected(KvError(ApiError::UserRpcMissingPayload{std::move(path)}));

  UserRpcCallObservation observed;
  if (parts.size() > 1) {
    auto trace = varnok_davad_contract::p2p::rpc::decode_user_rpc_observe_trace(parts[1].span());
    if (!trace) co_return std::unexpected(KvError(std::move(trace.error())));
    observed.server_trace = *trace;
  }
  if (parts.size() > 2) {
    auto trace = varnok_davad_contract::p2p::rpc::decode_user_rpc_owner1_observe_trace(parts[2].span());
    if (!trace) co_return std::unexpected(KvError(std::move(trace.error())));
    observed.owner_trace = std::move(*trace);
  }
  observed.payload = Bytes::copy_from(parts[0].span());
  observed.total_us = duration_to_i64_us(Clock::now() - start);
  observed.call_us = call_us;
  observed.after_call_us = std::max<std::int64_t>(observed.total_us - call_us, 0);
  observed.send_stamp_us = send_stamp_us;
  observed.receive_stamp_us = called->receive_stamp_us;
  observed.encode_us = called->encode_us;
  observed.decode_us = called->decode_us;
  observed.local_observe = called->raw.local_observe;
  observed.caller_submit_us = saturating_add(called->raw.caller_submit_us, called->encode_us);
  observed.caller_submit_ts_us = called->raw.caller_submit_ts_us;
  observed.request_path_kind = called->raw.request_path_kind;
  co_return observed;
}

Task<std::expected<Bytes, KvError>> user_rpc_call(P2pModuleView p2p_view, std::string target, std::string path,
                                                   Bytes payload, std::uint64_t timeout_ms) {
  auto observed = co_await user_rpc_call_observed(std::move(p2p_view), std::move(target), std::move(path),
                                                  std::move(payload), timeout_ms);
  if (!observed) co_return std::unexpected(std::move(observed.error()));
  co_return std::move(observed->payload);
}

}  // namespace varnok_kv::user_rpc
