#include "communication_core/p2p/transport_tcp_thread/tcp_inbound_check.h"

#include <fmt/format.h>

#include "communication_core/p2p/transport_control/triplet.h"

namespace communication_core::p2p::tcp {

namespace {
constexpr std::string_view kUnknownCommit = "unknown";
}  // namespace

std::expected<void, std::string> TcpInboundCheck::on_message(std::string_view peer, TcpLane lane,
                                                             varnok_framework::Bytes message) {
  auto triplet = unpack_triplet_sliced(message);
  if (!triplet) return std::unexpected(fmt::format("tcp unpack_triplet failed: len={}", message.size()));
  if (triplet->head.from != peer) {
    return std::unexpected(
        fmt::format("tcp peer mismatch: expected_peer={}, head.from={}", peer, triplet->head.from));
  }
  const std::string& remote = triplet->head.commit_id;
  if (local_commit_id_ == kUnknownCommit || remote == kUnknownCommit) {
    return std::unexpected(
        fmt::format("tcp commit_id unknown is forbidden: local={}, remote={}", local_commit_id_, remote));
  }
  if (local_commit_id_ != remote) {
    return std::unexpected(fmt::format("tcp commit_id mismatch: local={}, remote={}", local_commit_id_, remote));
  }
  dispatch_(peer, std::move(triplet->body), triplet->verify, metric_label(lane));
  return {};
}

}  // namespace communication_core::p2p::tcp
