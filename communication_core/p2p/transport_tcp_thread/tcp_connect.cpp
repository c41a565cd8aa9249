#include "communication_core/p2p/transport_tcp_thread/tcp_connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "communication_core/p2p/transport_tcp_thread/tcp_handshake.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_peer_socket.h"
#include "varnok_util/log/log.h"

namespace communication_core::p2p::tcp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using varnok_framework::Task;

namespace {

constexpr std::string_view kLogTarget = "communication_core::p2p::transport_tcp_thread";

std::optional<uint16_t> parse_port(std::string_view text) {
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}

// "[v6]:port" or "v4:port"; nullopt when `addr` is not a socket address.
std::optional<asio::ip::tcp::endpoint> parse_socket_addr(std::string_view addr) {
  std::string_view host, port_text;
  if (addr.starts_with('[')) {
    const size_t close = addr.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = addr.substr(1, close - 1);
    port_text = addr.substr(close + 2);
    auto ip = parse_ip(host);
    auto port = parse_port(port_text);
    if (!ip || !ip->is_v6() || !port) return std::nullopt;
    return asio::ip::tcp::endpoint(*ip, *port);
  }
  const size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto ip = parse_ip(addr.substr(0, colon));
  auto port = parse_port(addr.substr(colon + 1));
  if (!ip || !ip->is_v4() || !port) return std::nullopt;
  return asio::ip::tcp::endpoint(*ip, *port);
}

std::expected<asio::ip::tcp::endpoint, std::string> dial_endpoint(std::string_view addr, uint16_t port) {
  asio::ip::tcp::endpoint ep;
  if (auto sa = parse_socket_addr(addr)) {
    if (sa->port() != port) {
      return std::unexpected(fmt::format("tcp address port mismatch: addr='{}' has port={}, expected_port={}", addr,
                                         sa->port(), port));
    }
    ep = *sa;
  } else if (auto ip = parse_ip(addr)) {
    ep = asio::ip::tcp::endpoint(*ip, port);
  } else {
    return std::unexpected(fmt::format("invalid tcp peer address: addr='{}' (expected IP or SocketAddr)", addr));
  }
  if (ep.address().is_unspecified()) {
    return std::unexpected(
        fmt::format("invalid tcp peer address: addr='{}' resolved to unspecified ip={}", addr, ep.address().to_string()));
  }
  return ep;
}

// Aborts the tasks it holds when it goes, so that abandoning the caller abandons them too.
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  AbortOnDrop(const AbortOnDrop&) = delete;
  AbortOnDrop& operator=(const AbortOnDrop&) = delete;
  ~AbortOnDrop() {
    for (auto& h : handles_) h.abort();
  }
  void add(varnok_framework::JoinHandle<void> h) { handles_.push_back(std::move(h)); }

 private:
  std::vector<varnok_framework::JoinHandle<void>> handles_;
};

struct LaneSocket {
  Socket socket;
  PeerGen peer_gen;
};

struct LaneOutcome {
  size_t index;
  std::expected<LaneSocket, std::string> result;
};

Task<std::expected<LaneSocket, std::string>> connect_lane(asio::ip::tcp::endpoint ep, std::string hostport,
                                                          TcpLane lane, P2pHello hello, ExpectedPeer expected,
                                                          KnownGenerationFn known) {
  Socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(fmt::format("tcp connect {} failed: {}", hostport, ec.message()));
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(fmt::format("tcp set_nodelay failed: {}", ec.message()));
  auto gen = co_await tcp_handshake_client(socket, hostport, lane, std::move(hello), std::move(expected),
                                           std::move(known));
  if (!gen) co_return std::unexpected(std::move(gen.error()));
  co_return LaneSocket{std::move(socket), std::move(*gen)};
}

Task<void> run_lane_connect(varnok_framework::Sender<LaneOutcome> tx, size_t index, asio::ip::tcp::endpoint ep,
                            std::string hostport, TcpLane lane, P2pHello hello, ExpectedPeer expected,
                            KnownGenerationFn known, std::chrono::milliseconds limit) {
  auto attempt = connect_lane(ep, hostport, lane, std::move(hello), std::move(expected), std::move(known));
  auto timed = co_await varnok_framework::timeout(limit, std::move(attempt));
  LaneOutcome outcome{index, std::unexpected(std::string())};
  if (timed) {
    outcome.result = std::move(*timed);
  } else {
    outcome.result = std::unexpected(fmt::format("tcp connect timeout: hostport={}, lane={}, timeout_ms={}, err={}",
                                                 hostport, as_str(lane), limit.count(), kDeadlineElapsed));
  }
  // The channel has room for every lane; a closed one means the attempt was given up.
  (void)tx.try_send(std::move(outcome));
}

// Every active lane to one address, concurrently; the first failure fails the address and the
// other lanes are abandoned (their sockets closed). Success: the sockets in lane order, each with
// the generation that answered.
Task<std::expected<std::vector<LaneSocket>, std::string>> connect_all_lanes(asio::ip::tcp::endpoint ep,
                                                                            std::string hostport,
                                                                            const P2pHello& hello,
                                                                            const ExpectedPeer& expected,
                                                                            const KnownGenerationFn& known,
                                                                            std::chrono::milliseconds limit) {
  const auto lanes = all_lanes();
  auto [tx, rx] = varnok_framework::mpsc_bounded<LaneOutcome>(lanes.size());
  AbortOnDrop tasks;
  for (size_t i = 0; i < lanes.size(); ++i) {
    tasks.add(varnok_framework::spawn(run_lane_connect(tx, i, ep, hostport, lanes[i], hello, expected, known, limit)));
  }
  { auto last = std::move(tx); }
  std::vector<std::optional<LaneSocket>> got(lanes.size());
  for (size_t n = 0; n < lanes.size(); ++n) {
    auto outcome = co_await rx.recv();
    if (!outcome) co_return std::unexpected(fmt::format("tcp connect {} lane task ended unanswered", hostport));
    if (!outcome->result) co_return std::unexpected(std::move(outcome->result.error()));
    got[outcome->index] = std::move(*outcome->result);
  }
  std::vector<LaneSocket> sockets;
  sockets.reserve(lanes.size());
  for (auto& s : got) sockets.push_back(std::move(*s));
  for (size_t i = 1; i < sockets.size(); ++i) {
    const PeerGen& first = sockets[0].peer_gen;
    const PeerGen& other = sockets[i].peer_gen;
    if (other != first) {
      co_return std::unexpected(fmt::format(
          "tcp proactive connect observed mixed peer generations across lanes: expected={}#{} got={}#{} lane={}",
          first.peer_id, first.node_start_time, other.peer_id, other.node_start_time, as_str(lanes[i])));
    }
  }
  co_return sockets;
}

// Waits for the first lane's end (its close ack) or shutdown.
Task<void> await_first_lane_end(TcpNodeEnv& env, std::vector<varnok_framework::OneshotReceiver<TcpAck>> close_acks) {
  const auto lanes = all_lanes();
  struct Ended {
    size_t index;
    std::optional<std::string> error;
  };
  auto [tx, rx] = varnok_framework::mpsc_bounded<Ended>(close_acks.size());
  AbortOnDrop waiters;
  for (size_t i = 0; i < close_acks.size(); ++i) {
    waiters.add(varnok_framework::spawn(
        [](varnok_framework::Sender<Ended> tx, size_t i, varnok_framework::OneshotReceiver<TcpAck> rx) -> Task<void> {
          auto ack = co_await rx.recv();
          Ended ended{i, ack && !*ack ? std::optional(std::move(ack->error())) : std::nullopt};
          (void)tx.try_send(std::move(ended));
        }(tx, i, std::move(close_acks[i]))));
  }
  auto shutdown = env.wait_shutdown();
  auto first = co_await (std::move(shutdown) || rx.recv());
  if (first.index() == 0) co_return;
  auto ended = std::get<1>(std::move(first));
  if (ended && ended->error) {
    VARNOK_WARN(kLogTarget, "tcp outgoing {} lane ended with error: {}", as_str(lanes[ended->index]), *ended->error);
  }
}

}  // namespace

std::expected<std::string, std::string> tcp_hostport(std::string_view addr, uint16_t port) {
  auto ep = dial_endpoint(addr, port);
  if (!ep) return std::unexpected(std::move(ep.error()));
  return socket_addr_text(*ep);
}

Task<std::expected<void, std::string>> tcp_connect_to(std::shared_ptr<P2pTcpThreadNode> node, NodeIdentifier target,
                                                      std::string local_id, std::chrono::milliseconds timeout,
                                                      TcpOnReady on_ready) {
  TcpNodeEnv& env = *node->env();
  const P2pHello hello = env.local_hello();
  if (hello.commit_id == kUnknownCommitId) {
    co_return std::unexpected(
        std::string("tcp connect refused: local commit_id is unknown (p2p handshake forbids unknown)"));
  }
  const auto start_time = static_cast<int64_t>(target.node_start_time);
  std::vector<std::string> candidates = target.addresses;
  auto cached = node->shared()->preferred_addr.with(target.id, [&](auto& map) -> std::optional<std::string> {
    auto it = map.find(target.id);
    if (it == map.end() || it->second.first != start_time) return std::nullopt;
    return it->second.second;
  });
  if (cached) {
    auto it = std::find(candidates.begin(), candidates.end(), *cached);
    if (it != candidates.end()) std::iter_swap(candidates.begin(), it);
  }

  const ExpectedPeer expected{target.id, target.node_start_time};
  const KnownGenerationFn known = env.known_generation_fn();
  std::optional<std::string> last_error;
  std::optional<std::string> chosen;
  std::vector<LaneSocket> streams;
  for (const std::string& candidate : candidates) {
    auto ep = dial_endpoint(candidate, target.port);
    if (!ep) {
      last_error = std::move(ep.error());
      continue;
    }
    auto lanes = co_await connect_all_lanes(*ep, socket_addr_text(*ep), hello, expected, known, timeout);
    if (!lanes) {
      last_error = std::move(lanes.error());
      continue;
    }
    chosen = candidate;
    streams = std::move(*lanes);
    break;
  }
  if (!chosen) {
    if (!last_error) {
      co_return std::unexpected(fmt::format("tcp connect_to failed: peer_id={}, port={}, addresses={}", target.id,
                                            target.port, target.addresses));
    }
    co_return std::unexpected(fmt::format("tcp connect_to failed: peer_id={}, port={}, addresses={}, err={}",
                                          target.id, target.port, target.addresses, *last_error));
  }
  const PeerGen observed = streams.front().peer_gen;
  node->shared()->preferred_addr.with(target.id, [&](auto& map) {
    map.insert_or_assign(target.id, std::pair(start_time, *chosen));
  });
  auto recorded = co_await env.set_peer_accessible_ip(target.id, *chosen, observed.node_start_time);
  if (!recorded) {
    VARNOK_WARN(kLogTarget, "Failed to set peer_accessible_ip for {} as {}: {}", target.id, *chosen, recorded.error());
  }

  const auto lanes = all_lanes();
  std::vector<varnok_framework::OneshotReceiver<TcpAck>> close_acks;
  close_acks.reserve(lanes.size());
  for (size_t i = 0; i < lanes.size(); ++i) {
    auto [ack_tx, ack_rx] = varnok_framework::oneshot<TcpAck>();
    close_acks.push_back(std::move(ack_rx));
    auto fd = detach_peer_socket(streams[i].socket);
    if (!fd) co_return std::unexpected(fmt::format("tcp_thread into_std failed: {}", fd.error()));
    ConnectionDirection direction{local_id, observed.peer_id};
    std::string label =
        fmt::format("p2p_tcp_thread_lane_outgoing:{}:{}:{}", as_str(lanes[i]), local_id, observed.peer_id);
    std::optional<varnok_framework::OneshotSender<TcpAck>> close_ack(std::move(ack_tx));
    auto handed = co_await node->hand_over_lane(std::move(*fd), std::move(direction), lanes[i], observed,
                                                std::move(label), std::move(close_ack));
    if (!handed) co_return std::unexpected(std::move(handed.error()));
  }
  streams.clear();

  env.notify_peer_connected(observed, false);
  if (on_ready) on_ready(observed.peer_id);
  co_await await_first_lane_end(env, std::move(close_acks));
  co_return std::expected<void, std::string>{};
}

}  // namespace communication_core::p2p::tcp
