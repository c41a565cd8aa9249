#include "communication_core/p2p/transport_control/p2p_hello.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace communication_core::p2p {
namespace {

const std::string kCommit(40, 'a');

P2pHello hello(std::string from, uint64_t start_time, std::string commit = kCommit, uint32_t pid = 10) {
  return P2pHello{.from = std::move(from),
                  .start_time = start_time,
                  .commit_id = std::move(commit),
                  .pid = pid,
                  .hostname = "h",
                  .ip_list = {"10.0.0.1"}};
}

TEST(P2pHello, GoldenBytesAndRoundTrip) {
  P2pHello h{.wire_version = 1, .from = "n", .start_time = 2, .commit_id = "c", .pid = 3,
             .hostname = std::nullopt, .ip_list = {"i"}};
  std::vector<int> expected = {1, 0, 0, 0,                          // wire_version
                               1, 0, 0, 0, 0, 0, 0, 0, 'n',         // from
                               2, 0, 0, 0, 0, 0, 0, 0,              // start_time
                               1, 0, 0, 0, 0, 0, 0, 0, 'c',         // commit_id
                               3, 0, 0, 0,                          // pid
                               0,                                   // hostname: absent
                               1, 0, 0, 0, 0, 0, 0, 0,              // ip_list: one item
                               1, 0, 0, 0, 0, 0, 0, 0, 'i'};
  std::vector<std::byte> want;
  for (int v : expected) want.push_back(static_cast<std::byte>(v));
  EXPECT_EQ(encode_p2p_hello(h), want);
  auto back = decode_p2p_hello(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  want.push_back(std::byte{0});
  EXPECT_FALSE(decode_p2p_hello(want).has_value());
}

// Every rule in the order it is applied; each row breaks its own rule and every later one.
TEST(P2pHello, ValidationRulesInOrder) {
  const P2pHello local = hello("local", 100);
  const ExpectedPeer expect{"peer", 50};
  auto known = [](std::string_view id, uint64_t start) { return id == "other" && start == 7; };
  struct Case {
    std::string name;
    P2pHello local;
    P2pHello remote;
    std::optional<ExpectedPeer> expected;
    std::string reason;  // empty: accepted
  };
  auto v2 = hello("local", 1, "unknown", 0);
  v2.wire_version = 2;
  std::vector<Case> cases = {
      {"wire version first", local, v2, expect, "WireVersionMismatch { expected: 1, got: 2 }"},
      {"self connection", local, hello("local", 1, "unknown", 0), expect, "SelfConnection"},
      {"local commit unknown", hello("local", 100, "unknown"), hello("peer", 60, "unknown", 0), expect,
       "LocalCommitIdUnknown"},
      {"remote commit unknown", local, hello("peer", 60, "unknown", 0), expect, "RemoteCommitIdUnknown"},
      {"commit mismatch", local, hello("peer", 60, std::string(40, 'b'), 0), expect,
       "CommitIdMismatch { local: \"" + kCommit + "\", remote: \"" + std::string(40, 'b') + "\" }"},
      {"pid zero", local, hello("peer", 60, kCommit, 0), expect,
       "InvalidField { field: \"X-Varnok-P2p-Pid\", detail: \"pid must be > 0\" }"},
      {"no expected peer: any member passes", local, hello("stranger", 1), std::nullopt, ""},
      {"expected peer at the floor", local, hello("peer", 50), expect, ""},
      {"expected peer restarted since planned", local, hello("peer", 60), expect, ""},
      {"below the floor, unknown generation", local, hello("peer", 49), expect,
       "PeerNotInClusterOrStartTimeMismatch { peer_id: \"peer\", peer_start_time: 49 }"},
      {"another node, unknown generation", local, hello("other", 8), expect,
       "PeerNotInClusterOrStartTimeMismatch { peer_id: \"other\", peer_start_time: 8 }"},
      {"another known member", local, hello("other", 7), expect,
       "UnexpectedPeer { expected_peer_id: \"peer\", expected_start_time: 50, got_peer_id: \"other\", "
       "got_start_time: 7 }"},
  };
  for (const auto& c : cases) {
    auto r = validate_p2p_hello(c.local, c.remote, c.expected, known);
    if (c.reason.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << debug_string(r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(debug_string(r.error()), c.reason) << c.name;
    }
  }
}

TEST(P2pHello, FloorComparesSignedStartTimes) {
  // A floor that reads as negative accepts any start time of that peer.
  EXPECT_TRUE(remote_matches_expected_peer_generation_floor(hello("p", 0), {"p", ~uint64_t{0}}));
  EXPECT_FALSE(remote_matches_expected_peer_generation_floor(hello("p", ~uint64_t{0}), {"p", 0}));
}

}  // namespace
}  // namespace communication_core::p2p
