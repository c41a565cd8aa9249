// Small-request round trips between two processes through the whole stack: module -> C interface
// -> core -> TCP -> core -> the peer's dispatch handler -> back. The far end is the two-process
// tests' peer program; etcd runs on loopback. One call is outstanding at a time, so the figure is
// calls per second and the mean latency of one round trip.
//
//   davad_stack_bench [calls]   (default 2000, after a warm-up of 200)
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "testing/etcd_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_davad/tests/davad_node.h"

namespace {

namespace cr = varnok_davad_contract::closed_runtime;
namespace p2p = varnok_davad::p2p;
using varnok_framework::Bytes;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kPing = 3401;
constexpr std::uint32_t kPong = 3402;
constexpr int kWarmup = 200;
// Any single call longer than this means the run is broken; it ends the benchmark.
constexpr auto kCallLimit = 15s;
constexpr auto kStartLimit = 60s;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class F>
bool eventually(F check, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!check()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int fail(const std::string& what) {
  fmt::print(stderr, "davad_stack_bench: {}\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::stoi(argv[1]) : 2000;
  if (calls <= 0) return fail("calls must be positive");

  auto etcd = varnok_testing::EtcdServer::start();
  const std::string cluster = fmt::format("davad-stack-bench-{}", ::getpid());
  varnok_testing::TempDir dir("varnok-davad-stack-bench");
  const std::string peer_log = (dir.path() / "peer.log").string();
  auto peer = varnok_testing::ChildProcess::spawn(
      {DAVAD_PEER_BIN, etcd->endpoint(), cluster, "node-b", std::to_string(kPing), std::to_string(kPong)}, {},
      peer_log);

  auto rt = varnok_framework::Runtime::create({.name = "stack-bench", .worker_threads = 2});
  auto started = varnok_davad_testing::DavadNode::start(rt, etcd->endpoint(), cluster, "node-a");
  if (!started) return fail(started.error());
  auto& node = **started;
  auto module = node.module();

  const bool ready = eventually(
      [&] { return read_file(peer_log).find("ready") != std::string::npos || !peer.running(); }, kStartLimit);
  if (!ready || read_file(peer_log).find("ready") == std::string::npos) return fail("peer not ready: " + read_file(peer_log));
  if (!eventually([&] { return module->peek_p2p_link_state("node-b") == cr::TransferLinkP2pState::Direct; },
                  kStartLimit)) {
    return fail("node-b never became a direct peer");
  }
  auto registered = rt->block_on(module->ensure_rpc_response_msg_id_registered_runtime(kPong));
  if (!registered) return fail(fmt::format("pong id registration: {}", registered.error()));

  const Bytes payload = Bytes::copy_from("ping");
  auto one_call = [&]() -> bool {
    auto out = rt->block_on(varnok_framework::timeout(
        kCallLimit, module->call_raw_observed("node-b", kPing, p2p::WireMessageBody{payload, {}}, kCallLimit,
                                              cr::RpcTransportPolicy::ForceTransport)));
    return out && *out && **out && (**out)->body.as_string_view() == "pong:ping";
  };
  for (int i = 0; i < kWarmup; ++i) {
    if (!one_call()) return fail(fmt::format("warm-up call {} failed", i));
  }
  const auto begin = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!one_call()) return fail(fmt::format("call {} failed", i));
  }
  const std::chrono::duration<double> took = Clock::now() - begin;
  fmt::print("davad stack round trip, {} B request: {} calls in {:.3f} s, {:.0f} calls/s, mean {:.1f} us\n",
             payload.size(), calls, took.count(), calls / took.count(), took.count() * 1e6 / calls);

  peer.signal(SIGTERM);
  const auto status = peer.wait_for(kStartLimit);
  auto stopped = node.stop();
  rt->shutdown();
  if (!status) return fail("the peer did not exit");
  if (!stopped) return fail(stopped.error());
  return 0;
}
