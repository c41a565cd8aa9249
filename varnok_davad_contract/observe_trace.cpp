#include "varnok_davad_contract/observe_trace.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace varnok_davad_contract::p2p::rpc {
namespace {

template <class T>
std::expected<T, P2pError> decode_trace(std::span<const std::byte> raw, std::string_view what) {
  auto value = codec::decode<T>(raw);
  if (!value) {
    return std::unexpected(
        P2pError::invalid_message(fmt::format("decode {} failed: {}", what, value.error())));
  }
  return std::move(*value);
}

}  // namespace

std::int64_t current_cross_process_monotonic_us() noexcept {
  timespec ts{};
  if (const int rc = clock_gettime(CLOCK_MONOTONIC_RAW, &ts); rc != 0) {
    std::fprintf(stderr, "clock_gettime CLOCK_MONOTONIC_RAW failed: rc=%d\n", rc);
    std::abort();
  }
  const __int128 us = static_cast<__int128>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  if (us < 0) return 0;
  if (us > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(us);
}

std::expected<UserRpcObserveTrace, P2pError> decode_user_rpc_observe_trace(std::span<const std::byte> raw) {
  return decode_trace<UserRpcObserveTrace>(raw, "user rpc observe trace");
}

std::expected<UserRpcOwner1ObserveTrace, P2pError> decode_user_rpc_owner1_observe_trace(
    std::span<const std::byte> raw) {
  return decode_trace<UserRpcOwner1ObserveTrace>(raw, "user rpc owner1 observe trace");
}

}  // namespace varnok_davad_contract::p2p::rpc
