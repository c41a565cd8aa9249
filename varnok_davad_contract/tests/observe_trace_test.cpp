#include "varnok_davad_contract/observe_trace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "varnok_davad_contract/tests/test_support.h"

namespace varnok_davad_contract::p2p::rpc {
namespace {

TEST(CrossProcessClock, NeverDecreasesWithinOrAcrossProcesses) {
  const std::int64_t before = current_cross_process_monotonic_us();
  EXPECT_GE(before, 0);
  EXPECT_GE(current_cross_process_monotonic_us(), before);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::int64_t stamp = current_cross_process_monotonic_us();
    const bool ok = write(fds[1], &stamp, sizeof stamp) == static_cast<ssize_t>(sizeof stamp);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  std::int64_t child_stamp = -1;
  EXPECT_EQ(read(fds[0], &child_stamp, sizeof child_stamp), static_cast<ssize_t>(sizeof child_stamp));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::int64_t after = current_cross_process_monotonic_us();
  EXPECT_GE(child_stamp, before);
  EXPECT_LE(child_stamp, after);
}

TEST(ObserveTrace, DecodersRoundTripAndRefuseAnythingButOneRecord) {
  UserRpcObserveTrace trace;
  trace.handle_total_us = 11;
  trace.local_observe_0 = -1;
  trace.resp_build_ts_us = 1'700'000'000'000'000;
  trace.path_kind = UserRpcPathKind::Slow;
  auto bytes = codec::encode(trace);
  EXPECT_EQ(bytes.size(), 28u * 8 + 4);
  EXPECT_EQ(decode_user_rpc_observe_trace(bytes), trace);

  const UserRpcOwner1ObserveTrace owner{"", 5, 6, UserRpcPathKind::Fast, UserRpcPathKind::Slow};
  auto owner_bytes = codec::encode(owner);
  EXPECT_EQ(decode_user_rpc_owner1_observe_trace(owner_bytes), owner);

  const std::string trace_error = "decode user rpc observe trace failed: malformed compact binary input";
  const std::string owner_error = "decode user rpc owner1 observe trace failed: malformed compact binary input";
  EXPECT_EQ(decode_user_rpc_observe_trace({}).error(), P2pError::invalid_message(trace_error));
  EXPECT_EQ(decode_user_rpc_owner1_observe_trace({}).error(), P2pError::invalid_message(owner_error));
  bytes.push_back(std::byte{0});
  owner_bytes.push_back(std::byte{0});
  EXPECT_EQ(decode_user_rpc_observe_trace(bytes).error(), P2pError::invalid_message(trace_error));
  EXPECT_EQ(decode_user_rpc_owner1_observe_trace(owner_bytes).error(), P2pError::invalid_message(owner_error));
  // A path kind outside 0..2.
  bytes.pop_back();
  bytes[bytes.size() - 4] = std::byte{3};
  EXPECT_FALSE(decode_user_rpc_observe_trace(bytes));
}

}  // namespace
}  // namespace varnok_davad_contract::p2p::rpc
