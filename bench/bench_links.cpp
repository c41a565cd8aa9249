#include "bench/bench_links.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "communication_core/p2p/transport_shm/tests/shm_test_support.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_connect.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_inbound_check.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_listener.h"
#include "communication_core/p2p/transport_tcp_thread/tests/tcp_fake_env.h"
#include "testing/process.h"

namespace varnok_bench {

using namespace std::chrono_literals;

Bytes pattern(std::size_t size) {
  std::vector<std::byte> v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::byte>(i * 131 + 7);
  return Bytes::from_vector(std::move(v));
}

// ---- TCP transport ----

namespace {

namespace cc = communication_core;
namespace tcp = communication_core::p2p::tcp;
constexpr std::string_view kHello = "hello-from-b#1";

// The sizes of messages that came back, in arrival order.
using Mailbox = communication_core::p2p::shm::testing::WakingQueue<std::size_t>;

// The far end's port, once its file appears (bounded wait).
std::optional<uint16_t> wait_port(const std::filesystem::path& file, varnok_testing::ChildProcess& child) {
  const auto deadline = BenchClock::now() + TcpTransportEcho::kRecvLimit;
  while (BenchClock::now() < deadline) {
    if (std::filesystem::exists(file)) {
      int port = 0;
      std::ifstream(file) >> port;
      if (port > 0) return static_cast<uint16_t>(port);
    }
    if (!child.running()) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

}  // namespace

struct TcpTransportEcho::Impl {
  std::shared_ptr<varnok_framework::Runtime> rt;
  std::shared_ptr<tcp::testing::FakeEnv> env;
  std::shared_ptr<tcp::P2pTcpThreadNode> node;
  Mailbox inbox;
  std::optional<varnok_testing::ChildProcess> peer;
  std::optional<varnok_framework::JoinHandle<std::expected<void, std::string>>> link;

  ~Impl() {
    if (env) env->shut_down();
    if (link) (void)link->join();
    if (peer) peer->stop();
    node.reset();
    if (rt) rt->shutdown();
  }
};

TcpTransportEcho::TcpTransportEcho(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpTransportEcho::~TcpTransportEcho() = default;

std::expected<std::unique_ptr<TcpTransportEcho>, std::string> TcpTransportEcho::start(
    const std::string& peer_bin, const std::filesystem::path& work_dir, bool busy_poll) {
  using cc::PeerGen;
  // The same tuning as the peer program's.
  const auto mode = busy_poll ? tcp::TcpReactorWaitMode::BusyPoll : tcp::TcpReactorWaitMode::EventDriven;
  if (auto tuned = tcp::set_process_tcp_thread_tuning({.reactor_shard_count = 2, .wait_mode = mode});
      !tuned) {
    return std::unexpected("tuning refused: " + tuned.error());
  }
  auto impl = std::make_unique<Impl>();
  Impl& in = *impl;
  in.rt = varnok_framework::Runtime::create({.name = "tcp-echo", .worker_threads = 2});
  in.env = std::make_shared<tcp::testing::FakeEnv>(*in.rt, PeerGen{"a", 100});
  in.env->set_member("b", 1);
  auto sink = std::make_shared<tcp::TcpInboundCheck>(
      std::string(tcp::testing::kTestCommit),
      [&inbox = in.inbox](std::string_view, Bytes body, uint64_t, auto) { inbox.push(body.size()); });
  auto node = tcp::P2pTcpThreadNode::create(in.env, {std::string(tcp::testing::kTestCommit), sink, nullptr});
  if (!node) return std::unexpected(fmt::format("{}", node.error()));
  in.node = std::move(*node);

  std::optional<uint16_t> port;
  for (int attempt = 0; attempt < 20 && !port; ++attempt) {
    const auto candidate = static_cast<uint16_t>(varnok_testing::pick_free_port());
    auto listening = in.rt->block_on(tcp::tcp_try_start_listen_loop(in.node, candidate));
    if (listening && *listening) port = candidate;
  }
  if (!port) return std::unexpected(std::string("no port could be bound"));

  const auto port_file = work_dir / "tcp-echo-b.port";
  std::vector<std::string> args = {peer_bin, "b", "1", port_file.string(), "a", "100", std::to_string(*port), "raw"};
  if (busy_poll) args.emplace_back("busy-poll");
  in.peer.emplace(varnok_testing::ChildProcess::spawn(args, {}, (work_dir / "tcp-echo-b.log").string()));
  const auto peer_port = wait_port(port_file, *in.peer);
  if (!peer_port) return std::unexpected(std::string("the TCP transport peer did not start"));
  in.link.emplace(in.rt->spawn(tcp::tcp_connect_to(in.node, {"b", {"127.0.0.1"}, *peer_port, 1}, "a", 10s, nullptr)));
  // The greeting comes once the peer has connected back; every lane then runs both ways.
  const bool ready =
      in.env->wait_until(
          [](tcp::testing::FakeEnv& e) {
            const PeerGen b{"b", 1};
            auto incoming = e.ready_incoming(), outgoing = e.ready_outgoing();
            return std::ranges::find(incoming, b) != incoming.end() && std::ranges::find(outgoing, b) != outgoing.end();
          },
          kRecvLimit) &&
      in.inbox.pop(kRecvLimit) == kHello.size();
  if (!ready) return std::unexpected(std::string("the TCP transport did not connect"));
  return std::unique_ptr<TcpTransportEcho>(new TcpTransportEcho(std::move(impl)));
}

bool TcpTransportEcho::send(const Bytes& body) {
  return impl_->node->enqueue_send_buf("b", cc::SendBuf::from_bytes(body)).has_value();
}

std::optional<std::size_t> TcpTransportEcho::recv() { return impl_->inbox.pop(kRecvLimit); }

// ---- shared-memory transport ----

namespace {

namespace shm = communication_core::p2p::shm::testing;
constexpr auto kShmConnectLimit = 20s;
constexpr auto kShmRoomLimit = 30s;
using communication_core::p2p::shm::P2pShmNode;

}  // namespace

struct ShmTransportEcho::Impl {
  std::string root;
  pid_t child = -1;
  int lifeline = -1;  // closing it ends the child
  std::optional<shm::Endpoint> a;

  ~Impl() {
    a.reset();
    if (lifeline >= 0) ::close(lifeline);
    if (child > 0) {
      int status = 0;
      ::waitpid(child, &status, 0);
    }
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

ShmTransportEcho::ShmTransportEcho(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShmTransportEcho::~ShmTransportEcho() = default;

std::expected<std::unique_ptr<ShmTransportEcho>, std::string> ShmTransportEcho::start(std::size_t echo_max,
                                                                                      void (*in_child)(int),
                                                                                      int in_child_arg) {
  auto impl = std::make_unique<Impl>();
  Impl& in = *impl;
  std::string root = "/dev/shm/varnok-bench-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) return std::unexpected(std::string("mkdtemp failed"));
  in.root = root;
  int lifeline[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(std::string("fork failed"));
  if (child == 0) {
    ::close(lifeline[1]);
    if (in_child) std::thread(in_child, in_child_arg).detach();
    {
      shm::Endpoint b(shm::make_member("bench-b", 2, root), "bench");
      b.members->set(shm::make_member("bench-a", 1, root));
      if (!b.start()) std::_Exit(2);
      b.sink->echo_to = b.handle;
      b.sink->echo_max = echo_max;
      b.keep_connected("bench-a");
      char c;
      (void)::read(lifeline[0], &c, 1);  // the parent is done
    }
    std::_Exit(0);
  }
  ::close(lifeline[0]);
  in.child = child;
  in.lifeline = lifeline[1];

  in.a.emplace(shm::make_member("bench-a", 1, root), "bench");
  in.a->members->set(shm::make_member("bench-b", 2, root));
  if (!in.a->start()) return std::unexpected(std::string("shared-memory endpoint did not start"));
  in.a->keep_connected("bench-b");
  if (!in.a->wait_connected("bench-b", kShmConnectLimit)) return std::unexpected(std::string("the child never connected"));
  // The child answers once it is connected back; then whatever is still in flight is drained.
  const auto deadline = BenchClock::now() + kShmConnectLimit;
  for (;;) {
    if (BenchClock::now() >= deadline) return std::unexpected(std::string("the child never answered"));
    if (!in.a->send("bench-b", pattern(8))) return std::unexpected(std::string("shared-memory send failed"));
    if (in.a->sink->next(100ms)) break;
  }
  while (in.a->sink->next(200ms)) {
  }
  return std::unique_ptr<ShmTransportEcho>(new ShmTransportEcho(std::move(impl)));
}

bool ShmTransportEcho::send(const Bytes& body) {
  // The transport's own blocking send: a full mailbox is waited out on this thread (the next try
  // continues a message that was cut short), not handed to the fallback send thread.
  P2pShmNode& node = *impl_->a->node;
  const auto buf = cc::SendBuf::from_bytes(body);
  const auto deadline = BenchClock::now() + kShmRoomLimit;
  for (;;) {
    auto sent = node.send_bytes_sync("bench-b", 0, 1, buf);
    if (sent) return true;
    if (!cc::p2p::should_enqueue_transport_fallback(cc::P2pLane::IntraMachine, sent.error()) ||
        BenchClock::now() >= deadline)
      return false;
    node.wait_for_send_room("bench-b", 100ms);
  }
}

std::optional<std::size_t> ShmTransportEcho::recv(std::chrono::milliseconds limit) {
  auto got = impl_->a->sink->next(limit);
  if (!got) return std::nullopt;
  return got->body.size();
}

}  // namespace varnok_bench
