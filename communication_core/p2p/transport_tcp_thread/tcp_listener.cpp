#include "communication_core/p2p/transport_tcp_thread/tcp_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "communication_core/p2p/transport_tcp_thread/tcp_handshake.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_peer_socket.h"
#include "varnok_util/log/log.h"

namespace communication_core::p2p::tcp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using varnok_framework::Task;

namespace {

constexpr std::string_view kLogTarget = "communication_core::p2p::transport_tcp_thread";
// Accept errors that repeat until descriptors or memory come back; without a pause the loop would spin.
constexpr std::chrono::milliseconds kResourceErrorPause{50};

std::expected<tcp::acceptor, boost::system::error_code> bind_listener(const asio::any_io_executor& ex,
                                                                      const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

// The server side of one accepted socket, up to its registration.
Task<void> serve_connection(std::shared_ptr<P2pTcpThreadNode> node, Socket socket, std::string peer_sock) {
  TcpNodeEnv& env = *node->env();
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) {
    VARNOK_WARN(kLogTarget, "TCP set_nodelay failed: peer_sock={}, err={}", peer_sock, ec.message());
    co_return;
  }
  auto request = co_await tcp_handshake_server(socket, peer_sock, env.local_hello(), env.known_generation_fn());
  if (!request) co_return;
  const TcpLane lane = request->lane;
  ConnectionDirection direction{request->hello.from, env.self().peer_id};
  const PeerGen peer_gen{request->hello.from, static_cast<int64_t>(request->hello.start_time)};
  const std::string lane_name =
      fmt::format("p2p_tcp_thread_lane_in:{}:{}:{}", as_str(lane), direction.from, direction.to);
  auto fd = detach_peer_socket(socket);
  if (!fd) {
    VARNOK_WARN(kLogTarget, "TCP thread into_std failed: peer_sock={}, lane={}, from={}, to={}, err={:?}", peer_sock,
                lane_name, direction.from, direction.to, fd.error());
    co_return;
  }
  std::string label = fmt::format("{}:{}", lane_name, peer_sock);
  auto handed = co_await node->hand_over_lane(std::move(*fd), direction, lane, peer_gen, std::move(label));
  if (!handed) {
    VARNOK_WARN(kLogTarget, "TCP reactor add_connection failed: peer_sock={}, lane={}, from={}, to={}, err={:?}",
                peer_sock, lane_name, direction.from, direction.to, handed.error());
    co_return;
  }
  // Normally the last lane to arrive sees the complete set; two finishing together may both.
  if (node->shared()->has_all_lanes_for_peer_gen(direction, peer_gen)) env.notify_peer_connected(peer_gen, true);
}

bool is_resource_error(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

Task<void> accept_loop(std::shared_ptr<P2pTcpThreadNode> node, tcp::acceptor acceptor) {
  TcpNodeEnv& env = *node->env();
  for (;;) {
    auto shutdown = env.wait_shutdown();
    auto next = co_await (acceptor.async_accept(asio::as_tuple(asio::use_awaitable)) || std::move(shutdown));
    if (next.index() == 1) break;
    auto [ec, socket] = std::get<0>(std::move(next));
    if (ec) {
      if (is_resource_error(ec)) co_await varnok_framework::sleep_for(kResourceErrorPause);
      continue;
    }
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    std::string peer_sock = peer_ec ? std::string() : socket_addr_text(peer);
    env.spawn("p2p_tcp_thread_conn", serve_connection(node, std::move(socket), std::move(peer_sock)));
  }
  VARNOK_INFO(kLogTarget, "TCP server shutdown");
}

}  // namespace

Task<std::expected<void, std::string>> tcp_try_start_listen_loop(std::shared_ptr<P2pTcpThreadNode> node,
                                                                 uint16_t port) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::vector<std::pair<std::string_view, tcp::acceptor>> listeners;
  const tcp::endpoint v6(asio::ip::address_v6::any(), port);
  const std::string v6_text = socket_addr_text(v6);
  if (auto bound = bind_listener(ex, v6)) {
    VARNOK_INFO(kLogTarget, "P2p TCP listening on {}", v6_text);
    listeners.emplace_back("v6", std::move(*bound));
  } else {
    VARNOK_WARN(kLogTarget, "P2p TCP v6 bind failed: addr={}, err={}", v6_text, bound.error().message());
  }
  const tcp::endpoint v4(asio::ip::address_v4::any(), port);
  const std::string v4_text = socket_addr_text(v4);
  if (auto bound = bind_listener(ex, v4)) {
    VARNOK_INFO(kLogTarget, "P2p TCP listening on {}", v4_text);
    listeners.emplace_back("v4", std::move(*bound));
  } else if (!listeners.empty() && bound.error() == asio::error::address_in_use) {
    // The dual-stack IPv6 listener already takes IPv4 connections.
    VARNOK_INFO(kLogTarget, "P2p TCP v4 bind skipped after v6 success: addr={}, err={}", v4_text,
                bound.error().message());
  } else {
    VARNOK_WARN(kLogTarget, "P2p TCP v4 bind failed: addr={}, err={}", v4_text, bound.error().message());
  }
  if (listeners.empty()) {
    co_return std::unexpected(fmt::format("P2p TCP bind failed: port={} (both v4 and v6 bind failed)", port));
  }
  auto published = co_await node->env()->publish_listening_port(port);
  if (!published) co_return std::unexpected(std::move(published.error()));
  for (auto& [tag, acceptor] : listeners) {
    node->env()->spawn(fmt::format("p2p_tcp_thread_accept_loop_{}", tag), accept_loop(node, std::move(acceptor)));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace communication_core::p2p::tcp
