// The accepting side of the TCP transport: binds the peer port on the IPv6 and IPv4 wildcard
// addresses, publishes it in the node's member record and runs one accept loop per listener
// ("p2p_tcp_thread_accept_loop_v6" / "_v4"). Each accepted socket gets a task
// ("p2p_tcp_thread_conn") that runs the server handshake, hands the socket to a reactor and
// registers it under the peer-to-local direction; the peer's identity on that connection is the
// one its handshake established.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "communication_core/p2p/transport_tcp_thread/tcp_node.h"

namespace communication_core::p2p::tcp {

// Completes once the listeners are bound, the port is published and the accept loops run; fails
// when neither address family can be bound or the port cannot be published (nothing is left
// listening then). Does not wait for any connection; the loops end at shutdown.
varnok_framework::Task<std::expected<void, std::string>> tcp_try_start_listen_loop(
    std::shared_ptr<P2pTcpThreadNode> node, uint16_t port);

}  // namespace communication_core::p2p::tcp
