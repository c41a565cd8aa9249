// The outgoing side of the TCP transport: dialling a peer on every active lane over its first
// working address, the client handshake per lane, the hand-over of the sockets to the reactors and
// the ready report; the call then stays pending until the first lane of that connection ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "communication_core/p2p/transport_control/transport.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_node.h"

namespace communication_core::p2p::tcp {

// The "host:port" text dialled for one member address: an IP (IPv6 in brackets, with its scope)
// with `port`, or a socket address whose port must equal `port`. Host names are refused.
std::expected<std::string, std::string> tcp_hostport(std::string_view addr, uint16_t port);

using TcpOnReady = std::function<void(const std::string& peer_id)>;

// Makes one complete outgoing connection to `target` and reports it ready (node core, then
// `on_ready`). Fails when no address yields a connection on every lane; otherwise completes with
// success once a lane of the connection has ended or shutdown has begun.
varnok_framework::Task<std::expected<void, std::string>> tcp_connect_to(std::shared_ptr<P2pTcpThreadNode> node,
                                                                        NodeIdentifier target,
                                                                        std::string local_id,
                                                                        std::chrono::milliseconds timeout,
                                                                        TcpOnReady on_ready);

}  // namespace communication_core::p2p::tcp
