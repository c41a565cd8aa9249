// The far end of the transfer-engine two-process test: a node with a 64 KiB segment filled with
// seed 2 and a P2P transfer engine through the real library. Prints "ready base=<address>", then
// waits for the go file ("<peer> <address> <length>") and writes the first <length> bytes of its
// segment to that address of the peer through its engine ("pushed", or "push failed: <error>").
// On SIGTERM it drops the engine and the node and exits 0 ("clean") once the library holds no
// handle of it.
// Usage: transfer_peer <etcd endpoint> <cluster> <node id> <go file>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "testing/poll.h"
#include "varnok_davad/tests/transfer_segment_node.h"

using namespace std::chrono_literals;

namespace {
int fail(const std::string& what) {
  fmt::print(stderr, "transfer_peer: {}\n", what);
  std::fflush(stderr);
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: transfer_peer <etcd> <cluster> <id> <go file>");
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  auto rt = varnok_framework::Runtime::create({.name = "transfer-peer", .worker_threads = 2});
  auto started = varnok_davad_testing::DavadNode::start(rt, argv[1], argv[2], argv[3]);
  if (!started) return fail(started.error());
  auto& node = **started;
  auto segment = varnok_davad_testing::TransferSegmentNode::start(rt, node, 64 * 1024, 2);
  if (!segment) return fail(segment.error());
  std::printf("ready base=%llu\n", static_cast<unsigned long long>((*segment)->base()));
  std::fflush(stdout);

  std::string peer;
  unsigned long long addr = 0;
  unsigned long long len = 0;
  const bool go = varnok_testing::eventually(
      [&] {
        std::ifstream in(argv[4]);
        return static_cast<bool>(in >> peer >> addr >> len);
      },
      120s);
  if (go) {
    auto pushed = (*segment)->transfer(peer, false, (*segment)->base(), addr, len);
    if (pushed) {
      std::printf("pushed\n");
    } else {
      std::printf("push failed: %s\n", pushed.error().c_str());
    }
    std::fflush(stdout);
  }

  int sig = 0;
  sigwait(&term, &sig);
  if (auto stopped = (*segment)->stop(); !stopped) return fail(stopped.error());
  if (auto stopped = node.stop(); !stopped) return fail(stopped.error());
  rt->shutdown();
  std::printf("clean\n");
  std::fflush(stdout);
  return 0;
}
