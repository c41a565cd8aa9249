#include "varnok_davad/rpc_call.h"

#include <fmt/format.h>

#include "varnok_framework/panic.h"
#include "varnok_util/log/log.h"
#include "varnok_framework/text.h"

namespace varnok_davad::p2p::rpc {

namespace {
constexpr std::string_view kLogTarget = "varnok_davad::p2p::rpc";
}  // namespace

std::optional<P2pError> check_rpc_timeout(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout || *timeout >= kMinRpcTimeout) return std::nullopt;
  return P2pError::InvalidRpcTimeout{
      duration_to_u64_ms(*timeout), duration_to_u64_ms(kMinRpcTimeout),
      fmt::format("Explicit RPC timeout below {}s is forbidden.", kMinRpcTimeout.count())};
}

namespace detail {

void log_rpc_retrying(std::uint32_t msg_id) { VARNOK_WARN(kLogTarget, "RPC call retrying, msg_id={}", msg_id); }

void log_rpc_failed_retrying(const P2pError& error, std::chrono::nanoseconds pause, std::uint32_t msg_id) {
  VARNOK_WARN(kLogTarget, "RPC call failed with error={}, retrying in {}, msg_id={}", error.debug(),
              varnok_framework::debug_duration(pause), msg_id);
}

void log_rpc_succeeded_after(std::size_t failures, std::uint32_t msg_id) {
  VARNOK_WARN(kLogTarget, "RPC call succeeded after {} retries, msg_id={}", failures, msg_id);
}

void panic_zero_attempts() { varnok_framework::panic("RPC attempt count must be positive"); }

void panic_no_terminal_error() {
  varnok_framework::panic("positive RPC attempt count must produce a terminal error");
}

Task<P2pResult<>> prepare_attempt(P2pModule& module, std::uint32_t response_id,
                                  std::optional<std::chrono::nanoseconds> timeout) {
  auto registered = co_await module.ensure_rpc_response_msg_id_registered_runtime(response_id);
  if (!registered) co_return std::move(registered);
  if (auto refused = check_rpc_timeout(timeout)) co_return std::unexpected(std::move(*refused));
  co_return P2pResult<>{};
}

Task<P2pResult<RpcCallRawObservedOutput>> exchange(P2pModule& module, std::string target, std::uint32_t request_id,
                                                   std::uint32_t response_id, WireMessageBody body,
                                                   std::optional<std::chrono::nanoseconds> timeout,
                                                   cr::RpcTransportPolicy policy) {
  auto output = co_await module.call_raw_observed(target, request_id, std::move(body), timeout, policy);
  if (output && output->head.msg_id != response_id) {
    co_return std::unexpected(P2pError(P2pError::ResponseDowncastError{response_id}));
  }
  co_return std::move(output);
}

}  // namespace detail

}  // namespace varnok_davad::p2p::rpc
