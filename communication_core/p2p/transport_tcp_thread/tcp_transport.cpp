#include "communication_core/p2p/transport_tcp_thread/tcp_transport.h"

#include "communication_core/p2p/transport_tcp_thread/tcp_connect.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_listener.h"

namespace communication_core::p2p::tcp {

Task<std::expected<void, P2pError>> TcpSendEndpoint::send_buf_async(std::string dest, uint64_t, uint32_t,
                                                                    SendBuf buf) {
  co_return node_->enqueue_send_buf(dest, buf);
}

NonblockingSendOutcome TcpSendEndpoint::try_send_buf_nonblocking(std::string_view dest, uint64_t, uint32_t,
                                                                 SendBuf buf) {
  return node_->enqueue_send_buf(dest, buf);
}

Task<std::expected<void, std::string>> TcpTransport::connect_to(NodeIdentifier target,
                                                                std::chrono::nanoseconds limit,
                                                                ReadyCallback on_ready) {
  // Built before the co_await: g++ 12 may free a by-value argument built inside one twice.
  auto connect = tcp_connect_to(node_, std::move(target), node_->env()->self().peer_id,
                                std::chrono::duration_cast<std::chrono::milliseconds>(limit), std::move(on_ready));
  co_return co_await std::move(connect);
}

std::expected<void, P2pError> TcpTransport::disconnect_peer_gen(const PeerGen& peer) {
  node_->disconnect_peer_gen(peer);
  return {};
}

Task<std::expected<void, std::string>> TcpTransport::try_start_listen_loop(uint16_t port) {
  auto listen = tcp_try_start_listen_loop(node_, port);
  co_return co_await std::move(listen);
}

}  // namespace communication_core::p2p::tcp
