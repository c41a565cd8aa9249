// The far end of the assembled-node tests: joins the cluster as one node, waits for a link to the
// peer it is told of, calls it once and then reports the answer it got in a second call, so that
// the test sees both directions. Runs until killed (at most two minutes).
#include "communication_core/p2p/node/tests/node_fixture.h"

#include <cstdio>
#include <thread>

using namespace std::chrono_literals;
using communication_core::TransferLinkP2pState;
namespace t = communication_core::node::testing;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <etcd endpoint> <cluster> <id> <peer id>\n", argv[0]);
    return 2;
  }
  t::use_loopback_host_ip();
  const std::string peer = argv[4];
  auto node = t::AssembledNode::start({.etcd_endpoints = {argv[1]}, .cluster = argv[2], .id = argv[3]});
  if (!node) {
    std::fprintf(stderr, "start failed: %s\n", node.error().c_str());
    return 1;
  }
  if (!(*node)->wait_link_state(peer, TransferLinkP2pState::Connected, 60s)) {
    std::fprintf(stderr, "no link to %s\n", peer.c_str());
    return 1;
  }
  auto reply = (*node)->call(peer, "from-" + (*node)->id(), 10s);
  if (!reply) {
    std::fprintf(stderr, "call failed: %s\n", reply.error().c_str());
    return 1;
  }
  auto report = (*node)->call(peer, (*node)->id() + "-got:" + *reply, 10s);
  if (!report) std::fprintf(stderr, "report failed: %s\n", report.error().c_str());
  std::this_thread::sleep_for(120s);
  return 0;
}
