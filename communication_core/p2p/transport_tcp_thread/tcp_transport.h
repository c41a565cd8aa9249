// The TCP node behind the transport seam: the send endpoint the node's transport handle holds for
// the Direct lane, and the transport that transport control drives (connect, listen, disconnect).
// Both only forward to the node; sending never waits, so the blocking and the non-blocking send
// are the same enqueue.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "communication_core/p2p/transport_control/transport.h"
#include "communication_core/p2p/transport_control/transport_control.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_node.h"

namespace communication_core::p2p::tcp {

class TcpSendEndpoint final : public TransportSendEndpoint {
 public:
  explicit TcpSendEndpoint(std::shared_ptr<P2pTcpThreadNode> node) : node_(std::move(node)) {}

  Task<std::expected<void, P2pError>> send_buf_async(std::string dest, uint64_t task_id, uint32_t msg_id,
                                                     SendBuf buf) override;
  bool supports_nonblocking_send() const override { return true; }
  // Always completes: the enqueue never blocks.
  NonblockingSendOutcome try_send_buf_nonblocking(std::string_view dest, uint64_t task_id, uint32_t msg_id,
                                                  SendBuf buf) override;

 private:
  std::shared_ptr<P2pTcpThreadNode> node_;
};

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(std::shared_ptr<P2pTcpThreadNode> node) : node_(std::move(node)) {}

  // Dials every lane of `target`; pending while that connection lives (see tcp_connect_to).
  Task<std::expected<void, std::string>> connect_to(NodeIdentifier target, std::chrono::nanoseconds limit,
                                                    ReadyCallback on_ready) override;
  std::expected<void, P2pError> disconnect_peer_gen(const PeerGen& peer) override;
  // Binds the peer port, publishes it and starts the accept loops (see tcp_try_start_listen_loop).
  // Inbound connections are reported ready to the node core by the accept path itself.
  Task<std::expected<void, std::string>> try_start_listen_loop(uint16_t port);

  const std::shared_ptr<P2pTcpThreadNode>& node() const { return node_; }

 private:
  std::shared_ptr<P2pTcpThreadNode> node_;
};

}  // namespace communication_core::p2p::tcp
