// The far end of the assembled-node tests: joins the cluster as one node, waits for a link to the
// peer it is told of, calls it once and then reports the answer it got in a second call, so that
// the test sees both directions. Runs until killed (at most two minutes).
// Options after the positional arguments: --role=<role>, --meta=<key>=<value> (repeatable), and
// --relayed (the peer is reached only through a relay, so wait for a relayed link). Peer id "-"
// only serves.
#include "communication_core/p2p/node/tests/node_fixture.h"

#include <cstdio>
#include <thread>

using namespace std::chrono_literals;
using communication_core::TransferLinkP2pState;
namespace t = communication_core::node::testing;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s <etcd endpoint> <cluster> <id> <peer id|-> [--role=R] [--meta=K=V]... [--relayed]\n",
                 argv[0]);
    return 2;
  }
  const std::string peer = argv[4];
  t::NodeSpec node_spec{.etcd_endpoints = {argv[1]}, .cluster = argv[2], .id = argv[3]};
  auto want = TransferLinkP2pState::Connected;
  for (int i = 5; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto eq = arg.find('=', 7);
    if (arg.starts_with("--role=")) {
      node_spec.role = arg.substr(7);
    } else if (arg.starts_with("--meta=") && eq != std::string_view::npos) {
      node_spec.metadata.emplace_back(arg.substr(7, eq - 7), arg.substr(eq + 1));
    } else if (arg == "--relayed") {
      want = TransferLinkP2pState::Relayed;
    } else {
      std::fprintf(stderr, "unknown option: %s\n", argv[i]);
      return 2;
    }
  }
  t::init_stderr_log("/tmp", std::string("node-peer-") + argv[3]);
  auto node = t::AssembledNode::start(node_spec);
  if (!node) {
    std::fprintf(stderr, "start failed: %s\n", node.error().c_str());
    return 1;
  }
  if (peer == "-") {
    std::this_thread::sleep_for(120s);
    return 0;
  }
  if (!(*node)->wait_link_state(peer, want, 60s)) {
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
