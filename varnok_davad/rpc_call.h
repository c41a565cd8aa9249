// The typed call: one typed request to one node and its typed answer. Each attempt makes sure the
// answer's id is a registered response id, refuses an explicit timeout under 10 s, encodes the
// request (raw parts are shared, never copied), makes the raw call, checks that the answer carries
// the expected response id and decodes it. Attempts repeat after a fixed pause of 5 s while any
// remain, with the same request contents; the running flag is read before each one.
//
// A call with no timeout is bounded by the communication library's default deadline for a raw call.
// A bound on a whole exchange (including finding the target) is a deadline the caller puts around
// its own operation (`with_deadline`).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "varnok_davad/rpc.h"
#include "varnok_davad_contract/observe_trace.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/shutdown.h"

namespace varnok_davad::p2p::rpc {

using varnok_framework::ShutdownPoller;

inline constexpr std::chrono::seconds kRpcRetryPause{5};
inline constexpr std::chrono::seconds kMinRpcTimeout{10};

// Nothing when `timeout` is absent or at least 10 s; else InvalidRpcTimeout (never retried).
std::optional<P2pError> check_rpc_timeout(std::optional<std::chrono::nanoseconds> timeout);

namespace detail {
void log_rpc_retrying(std::uint32_t msg_id);
void log_rpc_failed_retrying(const P2pError& error, std::chrono::nanoseconds pause, std::uint32_t msg_id);
void log_rpc_succeeded_after(std::size_t failures, std::uint32_t msg_id);
[[noreturn]] void panic_zero_attempts();
[[noreturn]] void panic_no_terminal_error();

// Before an attempt's request is encoded: the response id registered, then the timeout floor.
Task<P2pResult<>> prepare_attempt(P2pModule& module, std::uint32_t response_id,
                                  std::optional<std::chrono::nanoseconds> timeout);
// The raw call of an attempt; an answer under another id than `response_id` is refused with
// ResponseDowncastError before anything decodes it.
Task<P2pResult<RpcCallRawObservedOutput>> exchange(P2pModule& module, std::string target, std::uint32_t request_id,
                                                   std::uint32_t response_id, WireMessageBody body,
                                                   std::optional<std::chrono::nanoseconds> timeout,
                                                   cr::RpcTransportPolicy policy);
}  // namespace detail

// The attempt loop: up to `attempts` (at least 1) runs of `attempt()`, each after a check of the
// running flag (SystemShutdown when it reads false, the earlier error dropped). InvalidRpcTimeout ends
// the loop at once; any other error is retried after `pause` while attempts remain, with a warning
// per retry. Returns the first answer or the last error unchanged. `msg_id` only names the request
// in the warnings.
template <class T, class Attempt>
Task<P2pResult<T>> run_rpc_attempts(std::chrono::nanoseconds pause, ShutdownPoller poller, Attempt attempt,
                                    std::size_t attempts, std::uint32_t msg_id) {
  if (attempts == 0) detail::panic_zero_attempts();
  std::size_t failures = 0;
  std::optional<P2pError> last_error;
  for (std::size_t i = 0; i < attempts; ++i) {
    if (!poller.is_running()) co_return std::unexpected(P2pError(P2pError::SystemShutdown{}));
    if (i > 0) detail::log_rpc_retrying(msg_id);
    P2pResult<T> outcome = co_await attempt();
    if (outcome) {
      if (failures > 0) detail::log_rpc_succeeded_after(failures, msg_id);
      co_return std::move(outcome);
    }
    if (outcome.error().template get_if<P2pError::InvalidRpcTimeout>() != nullptr) co_return std::move(outcome);
    ++failures;
    const bool more = i + 1 < attempts;
    if (more) detail::log_rpc_failed_retrying(outcome.error(), pause, msg_id);
    last_error = std::move(outcome.error());
    if (more) co_await varnok_framework::sleep_for(pause);
  }
  if (!last_error) detail::panic_no_terminal_error();
  co_return std::unexpected(std::move(*last_error));
}

// One attempt on the caller's copy of the request.
template <RpcRequest R>
Task<P2pResult<MsgPack<ResponseOf<R>>>> call_rpc_with_transport_policy(P2pModule& module, std::string target,
                                                                      MsgPack<R> request,
                                                                      std::optional<std::chrono::nanoseconds> timeout,
                                                                      cr::RpcTransportPolicy policy) {
  using Response = ResponseOf<R>;
  auto ready = co_await detail::prepare_attempt(module, Response::kMsgId, timeout);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  WireMessageBody body = std::move(request).into_wire_body();
  auto output = co_await detail::exchange(module, std::move(target), R::kMsgId, Response::kMsgId, std::move(body),
                                          timeout, policy);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return MsgPack<Response>::decode_from_body(output->head, output->body);
}

// An answer with what its call observed: the raw call's output (transport observation and body),
// the time spent encoding the request's typed part and decoding the answer, and the host-wide clock
// read right after decoding.
template <RpcMessage M>
struct RpcCallObserved {
  MsgPack<M> response;
  RpcCallRawObservedOutput raw;
  std::int64_t encode_us = 0;
  std::int64_t decode_us = 0;
  std::int64_t receive_stamp_us = 0;
};

// The observed typed call: one attempt with the transport policy AllowTransferRpcFastPath, no
// retry, no wait and no look at the running flag.
template <RpcRequest R>
Task<P2pResult<RpcCallObserved<ResponseOf<R>>>> call_rpc_observed(P2pModule& module, std::string target,
                                                                 MsgPack<R> request,
                                                                 std::optional<std::chrono::nanoseconds> timeout) {
  using Response = ResponseOf<R>;
  using Clock = std::chrono::steady_clock;
  auto ready = co_await detail::prepare_attempt(module, Response::kMsgId, timeout);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  const auto encode_start = Clock::now();
  WireMessageBody body = std::move(request).into_wire_body();
  const std::int64_t encode_us = duration_to_i64_us(Clock::now() - encode_start);
  auto output = co_await detail::exchange(module, std::move(target), R::kMsgId, Response::kMsgId, std::move(body),
                                          timeout, cr::RpcTransportPolicy::AllowTransferRpcFastPath);
  if (!output) co_return std::unexpected(std::move(output.error()));
  const auto decode_start = Clock::now();
  auto response = MsgPack<Response>::decode_from_body(output->head, output->body);
  const std::int64_t decode_us = duration_to_i64_us(Clock::now() - decode_start);
  const std::int64_t receive_stamp_us = varnok_davad_contract::p2p::rpc::current_cross_process_monotonic_us();
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return RpcCallObserved<Response>{std::move(*response), std::move(*output), encode_us, decode_us,
                                      receive_stamp_us};
}

namespace detail {
// Starts one attempt on fresh copies of the target and the request (the typed part deep-copied,
// the raw parts shared).
template <RpcRequest R>
struct TypedAttempt {
  P2pModule& module;
  const std::string& target;
  const MsgPack<R>& request;
  std::optional<std::chrono::nanoseconds> timeout;
  cr::RpcTransportPolicy policy;

  Task<P2pResult<MsgPack<ResponseOf<R>>>> operator()() const {
    return call_rpc_with_transport_policy<R>(module, target, request, timeout, policy);
  }
};
}  // namespace detail

// The typed call. `module` must outlive it and have its view attached; `attempts` must be at least 1.
template <RpcRequest R>
Task<P2pResult<MsgPack<ResponseOf<R>>>> call_with_retry(P2pModule& module, std::string target, MsgPack<R> request,
                                                        std::size_t attempts,
                                                        std::optional<std::chrono::nanoseconds> timeout,
                                                        cr::RpcTransportPolicy policy) {
  const ShutdownPoller poller = module.module_view().register_shutdown_poller();
  const detail::TypedAttempt<R> attempt{module, target, request, timeout, policy};
  co_return co_await run_rpc_attempts<MsgPack<ResponseOf<R>>>(kRpcRetryPause, poller, attempt, attempts, R::kMsgId);
}

// How modules enter the typed call; an attempt count of 0 means one attempt.
template <RpcRequest R>
struct RPCCaller {
  static Task<P2pResult<MsgPack<ResponseOf<R>>>> call(P2pModule& module, std::string target, MsgPack<R> request,
                                                      std::size_t attempts,
                                                      std::optional<std::chrono::nanoseconds> timeout) {
    return call_with_transport_policy(module, std::move(target), std::move(request), attempts, timeout,
                                      cr::RpcTransportPolicy::AllowTransferRpcFastPath);
  }
  static Task<P2pResult<MsgPack<ResponseOf<R>>>> call_with_transport_policy(
      P2pModule& module, std::string target, MsgPack<R> request, std::size_t attempts,
      std::optional<std::chrono::nanoseconds> timeout, cr::RpcTransportPolicy policy) {
    return call_with_retry<R>(module, std::move(target), std::move(request), std::max<std::size_t>(attempts, 1),
                              timeout, policy);
  }
};

// The deadline passed before the operation finished.
struct DeadlineElapsed {
  bool operator==(const DeadlineElapsed&) const = default;
};

namespace detail {
template <class T>
Task<std::expected<T, DeadlineElapsed>> run_until(std::chrono::steady_clock::time_point expiry, Task<T> task) {
  const auto remaining = std::max(expiry - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{0});
  std::optional<T> done = co_await varnok_framework::timeout(remaining, std::move(task));
  if (!done) co_return std::unexpected(DeadlineElapsed{});
  co_return std::move(*done);
}
}  // namespace detail

// Bounds `task` from outside. The expiry is fixed now, so time before the first run counts. The task
// starts before the timer, so an answer ready when the deadline passes is returned as the answer. On
// expiry the task is dropped where it waits and nothing is sent to cancel it; a raw call's late
// completion is then released unread.
template <class T>
Task<std::expected<T, DeadlineElapsed>> with_deadline(std::chrono::nanoseconds limit, Task<T> task) {
  return detail::run_until(std::chrono::steady_clock::now() + limit, std::move(task));
}

}  // namespace varnok_davad::p2p::rpc
