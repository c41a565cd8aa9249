// A second process for the shared-memory transport tests: opens its mailbox under --root as
// member --self (id:start), keeps a connection to --peer (id:start) and echoes every message
// back to its sender. Prints "READY" once its mailbox is open, or "START FAILED: <text>" and exits
// with status 3. Ends on SIGTERM.
// With "--core 1" it runs a node core over the transport instead: it answers calls and calls the
// peer itself until answered, then prints "CALLBACK OK".
#include "communication_core/p2p/transport_shm/tests/shm_core_support.h"
#include "communication_core/p2p/transport_shm/tests/shm_test_support.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

using namespace communication_core::p2p::shm::testing;

namespace {

std::pair<std::string, int64_t> split_gen(const std::string& v) {
  auto colon = v.rfind(':');
  return {v.substr(0, colon), std::stoll(v.substr(colon + 1))};
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, cluster = "c1", self, peer;
  bool core = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--root") root = v;
    else if (k == "--cluster") cluster = v;
    else if (k == "--self") self = v;
    else if (k == "--peer") peer = v;
    else if (k == "--core") core = v == "1";
  }
  // Block SIGTERM before any thread starts, so that only sigwait sees it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto [self_id, self_start] = split_gen(self);
  auto [peer_id, peer_start] = split_gen(peer);
  if (core) {
    CoreEndpoint ep(root, self_id, self_start, peer_id, peer_start);
    if (auto started = ep.start_and_connect(peer_id); !started) {
      std::printf("START FAILED: %s\n", started.error().text.c_str());
      std::fflush(stdout);
      std::_Exit(3);
    }
    std::printf("READY\n");
    std::fflush(stdout);
    // Until the peer has our connection: calls before that fail.
    const bool answered = varnok_testing::eventually(
        [&] {
          auto answer = ep.call(peer_id, varnok_framework::Bytes::copy_from(std::string_view("hello")),
                                std::chrono::seconds(10));
          return answer && answer->as_string_view() == "re:hello";
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    if (answered) {
      std::printf("CALLBACK OK\n");
      std::fflush(stdout);
    }
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
  }
  {
    Endpoint ep(make_member(self_id, self_start, root), cluster);
    ep.members->set(make_member(peer_id, peer_start, root));
    if (auto started = ep.start(); !started) {
      std::printf("START FAILED: %s\n", started.error().text.c_str());
      std::fflush(stdout);
      std::_Exit(3);
    }
    ep.sink->echo_to = ep.handle;
    ep.keep_connected(peer_id);
    std::printf("READY\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
  }
  return 0;
}
