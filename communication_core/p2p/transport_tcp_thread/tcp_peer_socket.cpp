#include "communication_core/p2p/transport_tcp_thread/tcp_peer_socket.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace communication_core::p2p::tcp {

std::string socket_addr_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::expected<TcpFd, std::string> detach_peer_socket(Socket& socket) {
  boost::system::error_code ec;
  TcpFd fd(socket.release(ec));
  if (ec) return std::unexpected(ec.message());
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return fd;
}

}  // namespace communication_core::p2p::tcp
