// The sixteen lanes of a TCP peer connection (control0..control7, bulk0..bulk7) and the active set
// that the process tuning selects.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace communication_core::p2p::tcp {

enum class TcpLane : uint8_t {
  Control0 = 0, Control1, Control2, Control3, Control4, Control5, Control6, Control7,
  Bulk0 = 8, Bulk1, Bulk2, Bulk3, Bulk4, Bulk5, Bulk6, Bulk7,
};

inline constexpr uint8_t kTcpLaneCount = 16;

inline constexpr uint8_t to_u8(TcpLane lane) { return static_cast<uint8_t>(lane); }
inline constexpr bool is_control_lane(TcpLane lane) { return to_u8(lane) < 8; }

// A lane number from the wire; nullopt above 15.
std::optional<TcpLane> tcp_lane_from_u8(uint8_t value);

// "control0".."control7", "bulk0".."bulk7": the lane's name in logs.
std::string_view as_str(TcpLane lane);

// "control" for every control lane, "bulk0".."bulk7": the lane's metric label.
std::string_view metric_label(TcpLane lane);

// Active lanes, computed once from the process tuning (which they fix when still unset).
std::span<const TcpLane> control_lanes();
std::span<const TcpLane> bulk_lanes();
std::span<const TcpLane> all_lanes();  // control lanes, then bulk lanes
bool is_active(TcpLane lane);

}  // namespace communication_core::p2p::tcp
