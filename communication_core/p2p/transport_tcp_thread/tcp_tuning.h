// Process-wide settings of the TCP-thread transport: reactor shards, lane counts, the reactor wait
// mode and the chunk data size. Each is fixed once per process; a read before the first setting
// fixes the defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace communication_core::p2p::tcp {

enum class TcpReactorWaitMode : uint8_t { BusyPoll = 0, EventDriven = 1 };

std::string_view to_string(TcpReactorWaitMode mode);

// The tuning as the peer RPC module's creation arguments give it; absent fields take defaults.
struct TcpThreadTuning {
  std::optional<uint8_t> reactor_shard_count = std::nullopt;
  std::optional<TcpReactorWaitMode> wait_mode = std::nullopt;
  std::optional<uint8_t> bulk_lane_count = std::nullopt;
  std::optional<uint8_t> control_lane_count = std::nullopt;

  bool operator==(const TcpThreadTuning&) const = default;
};

inline constexpr uint8_t kMaxReactorShards = 16;
inline constexpr uint8_t kMaxLanesPerClass = 8;
inline constexpr uint8_t kDefaultReactorShards = 1;
inline constexpr uint8_t kDefaultControlLanes = 4;
inline constexpr uint8_t kDefaultBulkLanes = 2;

// Fixes the process tuning; the same value twice is accepted, a different one refused.
std::expected<void, std::string> set_process_tcp_thread_tuning(const TcpThreadTuning& tuning);

// The fixed tuning (fixing the all-default value when nothing was set yet).
const TcpThreadTuning& process_tcp_thread_tuning();

size_t resolve_tcp_reactor_shard_count();
TcpReactorWaitMode resolve_tcp_reactor_wait_mode();
size_t resolve_tcp_control_lane_count();
size_t resolve_tcp_bulk_lane_count();

inline constexpr std::string_view kChunkDataBytesEnv = "VARNOK_TCP_THREAD_CHUNK_DATA_BYTES";
inline constexpr size_t kDefaultChunkDataBytes = 4194304;
inline constexpr size_t kMinChunkDataBytes = 65536;
inline constexpr size_t kMaxChunkDataBytes = 67108864;

struct ChunkDataBytesSetting {
  size_t bytes;
  std::optional<std::string> warning;  // why the value was refused, when it was
};

// Interprets a value of VARNOK_TCP_THREAD_CHUNK_DATA_BYTES (nullopt: unset).
ChunkDataBytesSetting parse_tcp_chunk_data_bytes(std::optional<std::string_view> value);

// The chunk data size, resolved from the environment on first use (a refused value is logged).
size_t resolve_tcp_chunk_data_bytes();

}  // namespace communication_core::p2p::tcp
