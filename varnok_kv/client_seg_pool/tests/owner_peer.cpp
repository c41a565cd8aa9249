// The far end of the owner process tests and of the raw-memory benchmark: an owner client with its
// segment ("mmap.file" under <share dir>, <segment len> bytes filled with seed 2) and its client
// transfer engine, through the real library. Prints "ready rw=<address> ro=<address> len=<bytes>",
// then, when the go file appears ("<peer> <address> <length>"), writes the first <length> bytes of
// its segment to that address of the peer through its transfer engine ("pushed", or "push failed:
// <error>"). On SIGTERM it shuts its modules and node down and exits 0 ("clean").
// Usage: kv_owner_peer <etcd endpoint> <cluster> <node id> <share dir> <segment len> <go file>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "varnok_kv/client_seg_pool/tests/owner_node.h"

namespace {

int fail(const std::string& what) {
  fmt::print(stderr, "kv_owner_peer: {}\n", what);
  std::fflush(stderr);
  return 1;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return fail("usage: kv_owner_peer <etcd> <cluster> <id> <share dir> <segment len> <go file>");
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  auto rt = varnok_framework::Runtime::create({.name = "kv-owner-peer", .worker_threads = 2});
  auto started = varnok_kv_testing::OwnerNode::start(rt, argv[1], argv[2], argv[3], argv[4], std::stoull(argv[5]), 2);
  if (!started) return fail(started.error());
  auto& owner = **started;
  say(fmt::format("ready rw={} ro={} len={}", owner.rw_base(), owner.ro_base(), owner.len()));

  // Until SIGTERM, look for the go file between short waits for the signal.
  bool pushed = false;
  const timespec tick{0, 50'000'000};
  while (sigtimedwait(&term, nullptr, &tick) < 0) {
    if (pushed) continue;
    std::string peer;
    unsigned long long addr = 0;
    unsigned long long len = 0;
    std::ifstream go(argv[6]);
    if (!(go >> peer >> addr >> len)) continue;
    pushed = true;
    auto out = owner.transfer(peer, owner.rw_base(), addr, len,
                              varnok_kv::client_transfer_engine::TransferDirection::WriteFromLocal);
    say(out ? std::string("pushed") : "push failed: " + out.error());
  }
  if (auto stopped = owner.stop(); !stopped) return fail(stopped.error());
  rt->shutdown();
  say("clean");
  return 0;
}
