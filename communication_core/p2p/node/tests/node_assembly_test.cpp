// Assembled nodes in separate processes against a real etcd: membership brings the peer into the
// tier manager, transport control connects over TCP, echo calls cross the node cores both ways,
// and a killed peer's link is seen lost.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "communication_core/p2p/node/tests/node_fixture.h"
#include "testing/etcd_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace communication_core::node::testing {
namespace {

using namespace std::chrono_literals;

const bool kLoopback = (use_loopback_host_ip(), true);

std::string unique_cluster(std::string_view name) {
  return fmt::format("{}-{}-{}", name, ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
}

std::string read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return {};
  std::string out(1 << 16, '\0');
  out.resize(std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  return out;
}

TEST(NodeAssembly, TwoProcessesConnectCallBothWaysAndSeeTheKilledPeerLost) {
  ASSERT_TRUE(kLoopback);
  auto& etcd = varnok_testing::shared_etcd();
  const std::string cluster = unique_cluster("node-pair");
  varnok_testing::TempDir dir("varnok-node-assembly");
  const std::string peer_log = (dir.path() / "peer.log").string();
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
  ASSERT_TRUE(node.wait_received("node-b-got:re:from-node-b", 30s)) << read_file(peer_log);
  EXPECT_EQ(node.module().pending_call_count(), 0u);

  peer.signal(SIGKILL);
  ASSERT_TRUE(peer.wait_for(10s));
  ASSERT_TRUE(node.wait_link_state("node-b", TransferLinkP2pState::Unreachable, 30s));
  EXPECT_FALSE(node.call("node-b", "gone", 500ms));
}

}  // namespace
}  // namespace communication_core::node::testing
