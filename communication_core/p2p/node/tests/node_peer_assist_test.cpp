// The assembled node serves the lease keepalive peer assist: a node whose etcd path fails can have
// a linked peer renew its lease, and the peer refuses a lease that is not the asker's.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include "communication_core/p2p/node/tests/node_fixture.h"
#include "testing/etcd_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace communication_core::node::testing {
namespace {

using namespace std::chrono_literals;
using Attempt = membership::PeerKeepaliveAttempt;

Attempt keepalive_via_peer(AssembledNode& node, int64_t lease_id) {
  auto helper = node.membership()->lease_keepalive_peer_helper();
  if (!helper) return Attempt{Attempt::Kind::Disabled, std::nullopt, {}};
  auto joined = node.runtime()
                    ->spawn([](std::shared_ptr<membership::LeaseKeepalivePeerHelper> h, int64_t lease) -> Task<Attempt> {
                      auto attempt = h->try_keepalive_via_peer(lease, std::chrono::seconds(5));
                      co_return co_await std::move(attempt);
                    }(std::move(helper), lease_id))
                    .join();
  if (!joined) return Attempt{Attempt::Kind::Failed, std::nullopt, joined.error().message};
  return std::move(*joined);
}

TEST(NodePeerAssist, LinkedPeerRenewsOnlyTheAskersOwnLease) {
  auto& etcd = varnok_testing::shared_etcd();
  const std::string cluster =
      fmt::format("node-assist-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  varnok_testing::TempDir dir("varnok-node-assist");
  const std::string peer_log = (dir.path() / "peer.log").string();
  auto peer = varnok_testing::ChildProcess::spawn({NODE_PEER_BIN, etcd.endpoint(), cluster, "node-b", "-"}, {},
                                                  peer_log);
  auto a = AssembledNode::start({.etcd_endpoints = {etcd.endpoint()}, .cluster = cluster, .id = "node-a"});
  ASSERT_TRUE(a) << a.error();
  AssembledNode& node = **a;
  ASSERT_TRUE(node.wait_link_state("node-b", TransferLinkP2pState::Connected, 60s));

  const int64_t lease = node.membership()->lease_id();
  ASSERT_NE(lease, 0);
  auto ok = keepalive_via_peer(node, lease);
  EXPECT_EQ(ok.kind, Attempt::Kind::Succeeded) << ok.error;
  EXPECT_EQ(ok.peer_id, "node-b");

  auto refused = keepalive_via_peer(node, lease + 1);
  EXPECT_EQ(refused.kind, Attempt::Kind::Failed);
  EXPECT_EQ(refused.peer_id, "node-b");
}

}  // namespace
}  // namespace communication_core::node::testing
