// Assembled nodes in separate processes against a real etcd: membership brings the peer into the
// tier manager, transport control connects over TCP, echo calls cross the node cores both ways,
// and a killed peer's link is seen lost. Three processes where the desired plan never pairs A and C
// route A's calls to C through the relay B.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include "communication_core/p2p/node/tests/node_fixture.h"
#include "communication_core/p2p/tier_snapshot/route_queries.h"
#include "testing/etcd_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/poll.h"
#include "communication_core/p2p/core/tests/p2p_module_test_peer.h"

namespace communication_core::node::testing {
using varnok_testing::eventually;
using varnok_testing::read_file;

namespace {

using namespace std::chrono_literals;

std::string unique_cluster(std::string_view name) {
  return fmt::format("{}-{}-{}", name, ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(NodeAssembly, TwoProcessesConnectCallBothWaysAndSeeTheKilledPeerLost) {
  auto& etcd = varnok_testing::shared_etcd();
  const std::string cluster = unique_cluster("node-pair");
  varnok_testing::TempDir dir("varnok-node-assembly");
  const std::string peer_log = (dir.path() / "peer.log").string();
  init_stderr_log(dir.path().string(), "node-assembly-test");
  auto peer = varnok_testing::ChildProcess::spawn({NODE_PEER_BIN, etcd.endpoint(), cluster, "node-b", "node-a"}, {},
                                                  peer_log);
  auto a = AssembledNode::start({.etcd_endpoints = {etcd.endpoint()}, .cluster = cluster, .id = "node-a"});
  ASSERT_TRUE(a) << a.error();
  AssembledNode& node = **a;

  ASSERT_TRUE(node.wait_link_state("node-b", TransferLinkP2pState::Connected, 60s)) << read_file(peer_log);
  auto reply = node.call("node-b", "hello", 10s);
  ASSERT_TRUE(reply) << reply.error() << "\n" << read_file(peer_log);
  EXPECT_EQ(*reply, "re:hello");
  // The peer called us and reports the answer it received in a second call.
  ASSERT_TRUE(node.wait_received("node-b-got:re:from-node-b", 40s))
      << fmt::format("received: {}\n", fmt::join(node.received(), ",")) << read_file(peer_log);
  EXPECT_EQ(P2pModuleTestPeer::pending_call_count(node.module()), 0u);

  peer.signal(SIGKILL);
  ASSERT_TRUE(peer.wait_for(10s));
  ASSERT_TRUE(node.wait_link_state("node-b", TransferLinkP2pState::Unreachable, 30s));
  EXPECT_FALSE(node.call("node-b", "gone", 500ms));
}

bool has_caps_of(const TierSnapshot& s, const PeerGen& hop, const PeerGen& target) {
  auto it = s.relay_caps_by_hop.find(hop);
  return it != s.relay_caps_by_hop.end() &&
         std::ranges::find(it->second.deliverable_targets, target) != it->second.deliverable_targets.end();
}

// Two external clients without a share group never plan a lane to each other; the master B plans
// lanes to both and is a relay, so A and C reach each other only through B.
TEST(NodeAssembly, ThreeProcessesRelayThroughTheRelayMemberAndItsCapabilitiesExpireWhenItDies) {
  auto& etcd = varnok_testing::shared_etcd();
  const std::string cluster = unique_cluster("node-relay");
  varnok_testing::TempDir dir("varnok-node-relay");
  const std::string b_log = (dir.path() / "node-b.log").string();
  const std::string c_log = (dir.path() / "node-c.log").string();
  init_stderr_log(dir.path().string(), "node-relay-test");
  auto relay = varnok_testing::ChildProcess::spawn(
      {NODE_PEER_BIN, etcd.endpoint(), cluster, "node-b", "-", "--role=master", "--meta=p2p_relay=true"}, {}, b_log);
  auto far = varnok_testing::ChildProcess::spawn(
      {NODE_PEER_BIN, etcd.endpoint(), cluster, "node-c", "node-a", "--role=external_client", "--relayed"}, {},
      c_log);
  auto logs = [&] { return fmt::format("--- node-b\n{}--- node-c\n{}", read_file(b_log), read_file(c_log)); };
  // Short refresh and expiry periods, so that a lost relay's report goes within the test.
  auto a = AssembledNode::start({.etcd_endpoints = {etcd.endpoint()},
                                 .cluster = cluster,
                                 .id = "node-a",
                                 .role = "external_client",
                                 .relay_caps_timing = {.attempt_interval = 500ms,
                                                       .attempt_timeout = 2s,
                                                       .refresh_interval = 1s,
                                                       .caps_ttl = 4s,
                                                       .tick_interval = 30s}});
  ASSERT_TRUE(a) << a.error() << "\n" << logs();
  AssembledNode& node = **a;
  auto snapshot = [&] { return node.module().tier_snapshot(); };

  ASSERT_TRUE(node.wait_link_state("node-b", TransferLinkP2pState::Connected, 60s)) << logs();
  // B's lane to C reaches A through the transfer-link graph in etcd.
  ASSERT_TRUE(node.wait_link_state("node-c", TransferLinkP2pState::Relayed, 60s)) << logs();
  const auto b = snapshot()->peer_gen("node-b");
  const auto c = snapshot()->peer_gen("node-c");
  ASSERT_TRUE(b && c);
  {
    auto snap = snapshot();
    EXPECT_FALSE(snap->is_any_send_ready(*c));
    EXPECT_TRUE(is_current_relay_member(*snap, *b));
    EXPECT_EQ(pick_relay_route(*snap, *c, kMaxRelayHops), (RelayRoute{*b, 1}));
  }

  // Frames sent while A's own dial of B is still settling can be lost (the lane reads ready from
  // B's inbound connection alone), so the first call is retried; the later ones must not fail.
  auto reply = node.call("node-c", "via-b", 3s);
  for (int attempt = 1; !reply && attempt < 5; ++attempt) reply = node.call("node-c", "via-b", 3s);
  ASSERT_TRUE(reply) << reply.error() << "\n" << logs();
  EXPECT_EQ(*reply, "re:via-b");
  for (int i = 0; i < 3; ++i) {
    auto again = node.call("node-c", fmt::format("via-b-{}", i), 10s);
    ASSERT_TRUE(again) << again.error() << "\n" << logs();
    EXPECT_EQ(*again, fmt::format("re:via-b-{}", i));
  }
  // C called A the same way and reports the answer it got.
  ASSERT_TRUE(node.wait_received("node-c-got:re:from-node-c", 40s))
      << fmt::format("received: {}\n", fmt::join(node.received(), ",")) << logs();
  EXPECT_EQ(P2pModuleTestPeer::pending_call_count(node.module()), 0u);

  // B answered A's capability query: it delivers to C.
  ASSERT_TRUE(eventually([&] { return has_caps_of(*snapshot(), *b, *c); }, 30s)) << logs();
  // The direct lane stayed unplanned throughout.
  EXPECT_FALSE(snapshot()->peers.at("node-c").direct_conn_ready);

  relay.signal(SIGKILL);
  ASSERT_TRUE(relay.wait_for(10s));
  // B's member record outlives it (its lease runs on); its report is not renewed and expires.
  ASSERT_TRUE(eventually([&] { return !snapshot()->relay_caps_by_hop.contains(*b); }, 30s));
  ASSERT_TRUE(node.wait_link_state("node-c", TransferLinkP2pState::Unreachable, 30s));
  EXPECT_FALSE(node.call("node-c", "no-relay", 500ms));
}

}  // namespace
}  // namespace communication_core::node::testing
