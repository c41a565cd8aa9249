#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "communication_core/p2p/transport_tcp_thread/tcp_lane.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_tuning.h"

namespace communication_core::p2p::tcp {
namespace {

// The tuning and the lane lists are fixed once per process, so each scenario runs in a child that
// re-executes the binary (a plain fork would inherit what earlier tests fixed).
template <class F>
void in_fresh_process(F scenario) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(scenario() ? 0 : 1), testing::ExitedWithCode(0), "");
}

#define CHECK_EQ_OR_FAIL(a, b)                                                         \
  do {                                                                                 \
    if (!((a) == (b))) {                                                               \
      std::cerr << #a << " != " << #b << " at line " << __LINE__ << std::endl;         \
      return false;                                                                    \
    }                                                                                  \
  } while (0)

std::vector<std::string> lane_names(std::span<const TcpLane> lanes) {
  std::vector<std::string> out;
  for (TcpLane l : lanes) out.emplace_back(as_str(l));
  return out;
}

TEST(TcpTuning, UnsetTuningFixesDefaults) {
  in_fresh_process([] {
    CHECK_EQ_OR_FAIL(resolve_tcp_reactor_shard_count(), 1u);
    CHECK_EQ_OR_FAIL(resolve_tcp_reactor_wait_mode(), TcpReactorWaitMode::BusyPoll);
    CHECK_EQ_OR_FAIL(lane_names(all_lanes()), (std::vector<std::string>{"control0", "control1", "control2",
                                                                    "control3", "bulk0", "bulk1"}));
    // A read fixed the defaults: a different tuning is now refused.
    auto r = set_process_tcp_thread_tuning({.control_lane_count = 2});
    CHECK_EQ_OR_FAIL(r.error(), "tcp_thread process tuning was already initialized with a different value");
    CHECK_EQ_OR_FAIL(set_process_tcp_thread_tuning({}).has_value(), true);
    return true;
  });
}

TEST(TcpTuning, SetOnceAndLaneTopology) {
  in_fresh_process([] {
    TcpThreadTuning t{.reactor_shard_count = 16, .wait_mode = TcpReactorWaitMode::EventDriven,
                      .bulk_lane_count = 1, .control_lane_count = 1};
    CHECK_EQ_OR_FAIL(set_process_tcp_thread_tuning(t).has_value(), true);
    CHECK_EQ_OR_FAIL(set_process_tcp_thread_tuning(t).has_value(), true);
    auto other = t;
    other.wait_mode = std::nullopt;
    CHECK_EQ_OR_FAIL(set_process_tcp_thread_tuning(other).has_value(), false);
    CHECK_EQ_OR_FAIL(resolve_tcp_reactor_shard_count(), 16u);
    CHECK_EQ_OR_FAIL(lane_names(all_lanes()), (std::vector<std::string>{"control0", "bulk0"}));
    CHECK_EQ_OR_FAIL(is_active(TcpLane::Control1), false);
    CHECK_EQ_OR_FAIL(is_active(TcpLane::Bulk0), true);
    CHECK_EQ_OR_FAIL(is_active(TcpLane::Bulk1), false);
    return true;
  });
}

TEST(TcpTuning, RangeChecks) {
  struct Case {
    TcpThreadTuning tuning;
    std::string error;  // empty: accepted
  } cases[] = {
      {{.reactor_shard_count = 0}, "tcp_thread reactor_shard_count must be in [1, 16], got 0"},
      {{.reactor_shard_count = 17}, "tcp_thread reactor_shard_count must be in [1, 16], got 17"},
      {{.bulk_lane_count = 9}, "tcp_thread bulk_lane_count must be in [1, 8], got 9"},
      {{.control_lane_count = 0}, "tcp_thread control_lane_count must be in [1, 8], got 0"},
      // Checked in field order: the shard count is reported first.
      {{.reactor_shard_count = 0, .bulk_lane_count = 9},
       "tcp_thread reactor_shard_count must be in [1, 16], got 0"},
  };
  for (const auto& c : cases) {
    auto r = set_process_tcp_thread_tuning(c.tuning);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  in_fresh_process([] {
    return set_process_tcp_thread_tuning({.reactor_shard_count = 16, .bulk_lane_count = 8,
                                          .control_lane_count = 8})
        .has_value();
  });
}

TEST(TcpLane, NamesAndMetricLabels) {
  EXPECT_EQ(as_str(TcpLane::Control0), "control0");
  EXPECT_EQ(as_str(TcpLane::Control7), "control7");
  EXPECT_EQ(as_str(TcpLane::Bulk0), "bulk0");
  EXPECT_EQ(as_str(TcpLane::Bulk7), "bulk7");
  EXPECT_EQ(metric_label(TcpLane::Control5), "control");
  EXPECT_EQ(metric_label(TcpLane::Bulk3), "bulk3");
  EXPECT_EQ(tcp_lane_from_u8(15), TcpLane::Bulk7);
  EXPECT_EQ(tcp_lane_from_u8(16), std::nullopt);
}

TEST(TcpChunkDataBytes, ParseTable) {
  constexpr size_t kDefault = 4194304;
  struct Case {
    std::optional<std::string_view> value;
    size_t bytes;
    std::string warning;  // empty: none
  } cases[] = {
      {std::nullopt, kDefault, ""},
      {"65536", 65536, ""},
      {"+65536", 65536, ""},
      {"67108864", 67108864, ""},
      {"67108865", kDefault,
       "tcp_thread invalid chunk size 67108865; expected 65536..=67108864 bytes, fallback=4194304"},
      {"65535", kDefault,
       "tcp_thread invalid chunk size 65535; expected 65536..=67108864 bytes, fallback=4194304"},
      {"0", kDefault, "tcp_thread invalid chunk size 0; expected 65536..=67108864 bytes, fallback=4194304"},
      {"", kDefault,
       "tcp_thread invalid VARNOK_TCP_THREAD_CHUNK_DATA_BYTES='': cannot parse integer from empty string; "
       "fallback=4194304"},
      {"-1", kDefault,
       "tcp_thread invalid VARNOK_TCP_THREAD_CHUNK_DATA_BYTES='-1': invalid digit found in string; "
       "fallback=4194304"},
      {" 65536", kDefault,
       "tcp_thread invalid VARNOK_TCP_THREAD_CHUNK_DATA_BYTES=' 65536': invalid digit found in string; "
       "fallback=4194304"},
      {"4MiB", kDefault,
       "tcp_thread invalid VARNOK_TCP_THREAD_CHUNK_DATA_BYTES='4MiB': invalid digit found in string; "
       "fallback=4194304"},
      {"99999999999999999999", kDefault,
       "tcp_thread invalid VARNOK_TCP_THREAD_CHUNK_DATA_BYTES='99999999999999999999': number too large to "
       "fit in target type; fallback=4194304"},
  };
  for (const auto& c : cases) {
    auto s = parse_tcp_chunk_data_bytes(c.value);
    EXPECT_EQ(s.bytes, c.bytes) << c.value.value_or("<unset>");
    EXPECT_EQ(s.warning.value_or(""), c.warning) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace communication_core::p2p::tcp
