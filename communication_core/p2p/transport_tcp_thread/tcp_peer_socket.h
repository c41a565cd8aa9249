// Taking a handshaken socket off the async runtime: what the connect and accept paths hand to a
// reactor thread is a plain non-blocking descriptor.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "communication_core/p2p/transport_tcp_thread/tcp_handshake.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_reactor_handle.h"

namespace communication_core::p2p::tcp {

// The elapsed-deadline text of the runtime's timers.
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

// An endpoint in its usual text form: "a.b.c.d:port" or "[v6]:port".
std::string socket_addr_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Releases the socket's descriptor from the runtime, non-blocking. The socket is left closed.
std::expected<TcpFd, std::string> detach_peer_socket(Socket& socket);

}  // namespace communication_core::p2p::tcp
