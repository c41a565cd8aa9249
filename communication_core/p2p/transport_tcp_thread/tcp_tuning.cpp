#include "communication_core/p2p/transport_tcp_thread/tcp_tuning.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "varnok_util/log/log.h"

namespace communication_core::p2p::tcp {

namespace {

// Set-once cell; the value is never freed, so readers may keep the reference forever.
std::atomic<const TcpThreadTuning*> g_tuning{nullptr};

std::expected<void, std::string> check_range(std::optional<uint8_t> value, std::string_view name,
                                             uint8_t max) {
  if (value && (*value < 1 || *value > max)) {
    return std::unexpected(fmt::format("tcp_thread {} must be in [1, {}], got {}", name, max, *value));
  }
  return {};
}

}  // namespace

std::string_view to_string(TcpReactorWaitMode mode) {
  return mode == TcpReactorWaitMode::EventDriven ? "EventDriven" : "BusyPoll";
}

std::expected<void, std::string> set_process_tcp_thread_tuning(const TcpThreadTuning& tuning) {
  if (auto r = check_range(tuning.reactor_shard_count, "reactor_shard_count", kMaxReactorShards); !r) {
    return r;
  }
  if (auto r = check_range(tuning.bulk_lane_count, "bulk_lane_count", kMaxLanesPerClass); !r) return r;
  if (auto r = check_range(tuning.control_lane_count, "control_lane_count", kMaxLanesPerClass); !r) {
    return r;
  }
  if (const TcpThreadTuning* current = g_tuning.load(std::memory_order_acquire)) {
    if (*current == tuning) return {};
    return std::unexpected(
        std::string("tcp_thread process tuning was already initialized with a different value"));
  }
  auto fresh = std::make_unique<TcpThreadTuning>(tuning);
  const TcpThreadTuning* expected = nullptr;
  if (!g_tuning.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    return std::unexpected(std::string("tcp_thread process tuning set raced unexpectedly"));
  }
  fresh.release();
  return {};
}

const TcpThreadTuning& process_tcp_thread_tuning() {
  if (const TcpThreadTuning* current = g_tuning.load(std::memory_order_acquire)) return *current;
  auto fresh = std::make_unique<TcpThreadTuning>();
  const TcpThreadTuning* expected = nullptr;
  if (g_tuning.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    return *fresh.release();
  }
  return *expected;
}

size_t resolve_tcp_reactor_shard_count() {
  return process_tcp_thread_tuning().reactor_shard_count.value_or(kDefaultReactorShards);
}

TcpReactorWaitMode resolve_tcp_reactor_wait_mode() {
  return process_tcp_thread_tuning().wait_mode.value_or(TcpReactorWaitMode::BusyPoll);
}

size_t resolve_tcp_control_lane_count() {
  return process_tcp_thread_tuning().control_lane_count.value_or(kDefaultControlLanes);
}

size_t resolve_tcp_bulk_lane_count() {
  return process_tcp_thread_tuning().bulk_lane_count.value_or(kDefaultBulkLanes);
}

ChunkDataBytesSetting parse_tcp_chunk_data_bytes(std::optional<std::string_view> value) {
  if (!value) return {kDefaultChunkDataBytes, std::nullopt};
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint64_t number = 0;
  std::string_view parse_error;
  if (digits.empty()) {
    parse_error = "cannot parse integer from empty string";
  } else {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec == std::errc::result_out_of_range) {
      parse_error = "number too large to fit in target type";
    } else if (ec != std::errc() || end != digits.data() + digits.size()) {
      parse_error = "invalid digit found in string";
    }
  }
  if (!parse_error.empty()) {
    return {kDefaultChunkDataBytes,
            fmt::format("tcp_thread invalid {}='{}': {}; fallback={}", kChunkDataBytesEnv, *value,
                        parse_error, kDefaultChunkDataBytes)};
  }
  if (number < kMinChunkDataBytes || number > kMaxChunkDataBytes) {
    return {kDefaultChunkDataBytes,
            fmt::format("tcp_thread invalid chunk size {}; expected {}..={} bytes, fallback={}", number,
                        kMinChunkDataBytes, kMaxChunkDataBytes, kDefaultChunkDataBytes)};
  }
  return {static_cast<size_t>(number), std::nullopt};
}

size_t resolve_tcp_chunk_data_bytes() {
  static const size_t bytes = [] {
    const char* raw = std::getenv(std::string(kChunkDataBytesEnv).c_str());
    auto setting = parse_tcp_chunk_data_bytes(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    if (setting.warning) VARNOK_WARN("communication_core::p2p::transport_tcp_thread", "{}", *setting.warning);
    return setting.bytes;
  }();
  return bytes;
}

}  // namespace communication_core::p2p::tcp
