#include "communication_core/p2p/transport_tcp_thread/tcp_lane.h"

#include <array>

#include "communication_core/p2p/transport_tcp_thread/tcp_tuning.h"

namespace communication_core::p2p::tcp {

namespace {

constexpr std::array<std::string_view, kTcpLaneCount> kNames = {
    "control0", "control1", "control2", "control3", "control4", "control5", "control6", "control7",
    "bulk0",    "bulk1",    "bulk2",    "bulk3",    "bulk4",    "bulk5",    "bulk6",    "bulk7"};

struct ActiveLanes {
  std::array<TcpLane, kTcpLaneCount> all{};
  size_t control = 0;
  size_t bulk = 0;
};

const ActiveLanes& active() {
  static const ActiveLanes lanes = [] {
    ActiveLanes a;
    a.control = resolve_tcp_control_lane_count();
    a.bulk = resolve_tcp_bulk_lane_count();
    size_t n = 0;
    for (size_t i = 0; i < a.control; ++i) a.all[n++] = static_cast<TcpLane>(i);
    for (size_t i = 0; i < a.bulk; ++i) a.all[n++] = static_cast<TcpLane>(8 + i);
    return a;
  }();
  return lanes;
}

}  // namespace

std::optional<TcpLane> tcp_lane_from_u8(uint8_t value) {
  if (value >= kTcpLaneCount) return std::nullopt;
  return static_cast<TcpLane>(value);
}

std::string_view as_str(TcpLane lane) { return kNames[to_u8(lane) % kTcpLaneCount]; }

std::string_view metric_label(TcpLane lane) { return is_control_lane(lane) ? "control" : as_str(lane); }

std::span<const TcpLane> control_lanes() { return std::span(active().all).first(active().control); }

std::span<const TcpLane> bulk_lanes() {
  return std::span(active().all).subspan(active().control, active().bulk);
}

std::span<const TcpLane> all_lanes() {
  return std::span(active().all).first(active().control + active().bulk);
}

bool is_active(TcpLane lane) {
  size_t index = to_u8(lane);
  return is_control_lane(lane) ? index < active().control : index - 8 < active().bulk;
}

}  // namespace communication_core::p2p::tcp
