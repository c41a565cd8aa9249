// The checks every complete TCP message passes before the node core sees it: it must be a triplet,
// come from the peer that the connection's handshake established, and from a build with the same,
// known commit id. What passes goes on to the node core's dispatch.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "communication_core/p2p/transport_tcp_thread/tcp_reactor.h"

namespace communication_core::p2p::tcp {

// The node core's side: `peer` (the checked sender), the body (a slice of the message, not a
// copy), the sender's start time from the triplet, and the lane's metric label.
using TcpInboundDispatch = std::function<void(std::string_view peer, varnok_framework::Bytes body,
                                              uint64_t verify, std::string_view lane_label)>;

class TcpInboundCheck final : public TcpInboundSink {
 public:
  TcpInboundCheck(std::string local_commit_id, TcpInboundDispatch dispatch)
      : local_commit_id_(std::move(local_commit_id)), dispatch_(std::move(dispatch)) {}

  std::expected<void, std::string> on_message(std::string_view peer, TcpLane lane,
                                              varnok_framework::Bytes message) override;

 private:
  std::string local_commit_id_;
  TcpInboundDispatch dispatch_;
};

}  // namespace communication_core::p2p::tcp
