// The far end of the two-process TCP transport tests: a node that listens on a free loopback port
// (written to a file once bound), connects with every lane to the test process, greets it with
// "hello-from-<id>#<start>", and answers every message "X" from it with "echo:X" (with "raw": with
// "X" itself, sharing the received buffer, as the transport benchmark needs).
//
//   tcp_transport_peer <id> <start_time> <port_file> <peer_id> <peer_start_time> <peer_port> [raw]
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "communication_core/p2p/transport_tcp_thread/tcp_connect.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_inbound_check.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_listener.h"
#include "communication_core/p2p/transport_tcp_thread/tests/tcp_fake_env.h"
#include "testing/poll.h"
#include "testing/process.h"

using namespace communication_core;
using namespace communication_core::p2p;
using namespace communication_core::p2p::tcp;
using namespace std::chrono_literals;

namespace {

std::atomic<std::shared_ptr<P2pTcpThreadNode>> g_node;

SendBuf text_buf(std::string_view text) {
  return SendBuf::from_bytes(varnok_framework::Bytes::copy_from(text));
}

int fail(const std::string& what) {
  std::fprintf(stderr, "tcp_transport_peer: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Optional after the six: "raw" (echo bodies whole), then "busy-poll" (the transport's default
  // reactor mode instead of event-driven).
  const bool raw_echo = argc >= 8 && std::string_view(argv[7]) == "raw";
  const bool busy_poll = argc == 9 && raw_echo && std::string_view(argv[8]) == "busy-poll";
  if (argc != 7 && !(argc == 8 && raw_echo) && !busy_poll) {
    return fail("usage: <id> <start> <port_file> <peer_id> <peer_start> <peer_port> [raw [busy-poll]]");
  }
  const PeerGen self{argv[1], std::stoll(argv[2])};
  const std::filesystem::path port_file = argv[3];
  const std::string peer_id = argv[4];
  const int64_t peer_start = std::stoll(argv[5]);
  const auto peer_port = static_cast<uint16_t>(std::stoi(argv[6]));

  const auto mode = busy_poll ? TcpReactorWaitMode::BusyPoll : TcpReactorWaitMode::EventDriven;
  if (!set_process_tcp_thread_tuning({.reactor_shard_count = 2, .wait_mode = mode})) {
    return fail("tuning refused");
  }
  auto rt = varnok_framework::Runtime::create({.name = "tcp-peer", .worker_threads = 2});
  auto env = std::make_shared<testing::FakeEnv>(*rt, self);
  env->set_member(peer_id, peer_start);
  auto sink = std::make_shared<TcpInboundCheck>(
      std::string(testing::kTestCommit),
      [raw_echo](std::string_view peer, varnok_framework::Bytes body, uint64_t, auto) {
        auto node = g_node.load();
        if (!node) return;
        (void)node->enqueue_send_buf(peer, raw_echo ? SendBuf::from_bytes(std::move(body))
                                                    : text_buf("echo:" + std::string(body.as_string_view())));
      });
  auto node = P2pTcpThreadNode::create(env, {std::string(testing::kTestCommit), sink, nullptr});
  if (!node) return fail(node.error());
  g_node.store(*node);

  // Another process may take a free port first; try a few.
  std::optional<uint16_t> port;
  for (int attempt = 0; attempt < 20 && !port; ++attempt) {
    const auto candidate = static_cast<uint16_t>(varnok_testing::pick_free_port());
    auto listening = rt->block_on(tcp_try_start_listen_loop(*node, candidate));
    if (listening && *listening) port = candidate;
  }
  if (!port) return fail("no port could be bound");
  {
    const auto tmp = port_file.string() + ".tmp";
    std::ofstream(tmp) << *port << "\n";
    std::filesystem::rename(tmp, port_file);
  }

  const p2p::NodeIdentifier target{peer_id, {"127.0.0.1"}, peer_port, static_cast<uint64_t>(peer_start)};
  auto on_ready = [self](const std::string& peer) {
    auto n = g_node.load();
    (void)n->enqueue_send_buf(peer, text_buf(fmt::format("hello-from-{}#{}", self.peer_id, self.node_start_time)));
  };
  // Pending for as long as the connection lives; a failure to connect is retried.
  (void)varnok_testing::eventually(
      [&] {
        auto connected = rt->block_on(tcp_connect_to(*node, target, self.peer_id, 10s, on_ready));
        return connected && *connected;
      },
      60s, 100ms);
  for (;;) ::pause();
}
