#include "communication_core/p2p/transport_control/p2p_hello.h"

#include <fmt/ranges.h>

#include <cstdint>

#include "varnok_framework/text.h"
#include "varnok_util/log/log.h"

namespace communication_core::p2p {

namespace codec = varnok_davad_contract::codec;

std::vector<std::byte> encode_p2p_hello(const P2pHello& hello) { return codec::encode(hello); }

std::expected<P2pHello, std::string> decode_p2p_hello(std::span<const std::byte> bytes) {
  auto hello = codec::decode<P2pHello>(bytes);
  if (!hello) return std::unexpected(fmt::format("{}", hello.error()));
  return std::move(*hello);
}

std::string debug_string(const P2pHandshakeRejectReason& reason) {
  return codec::debug_string(reason);
}

bool remote_matches_expected_peer_generation_floor(const P2pHello& remote,
                                                   const ExpectedPeer& expected) {
  // Start times are compared as the signed values peers publish.
  return remote.from == expected.peer_id &&
         static_cast<int64_t>(remote.start_time) >= static_cast<int64_t>(expected.start_time_floor);
}

std::expected<void, P2pHandshakeRejectReason> validate_p2p_hello(
    const P2pHello& local, const P2pHello& remote, const std::optional<ExpectedPeer>& expected,
    const KnownGenerationFn& known_generation) {
  using R = std::unexpected<P2pHandshakeRejectReason>;
  if (remote.wire_version != kP2pHelloWireVersion) {
    return R(reject::WireVersionMismatch{kP2pHelloWireVersion, remote.wire_version});
  }
  if (remote.from == local.from) return R(reject::SelfConnection{});
  if (local.commit_id == kUnknownCommitId) return R(reject::LocalCommitIdUnknown{});
  if (remote.commit_id == kUnknownCommitId) return R(reject::RemoteCommitIdUnknown{});
  if (local.commit_id != remote.commit_id) {
    return R(reject::CommitIdMismatch{local.commit_id, remote.commit_id});
  }
  if (remote.pid == 0) return R(reject::InvalidField{"X-Varnok-P2p-Pid", "pid must be > 0"});
  if (!expected) return {};
  const bool matches = remote_matches_expected_peer_generation_floor(remote, *expected);
  if (matches) return {};
  if (!known_generation || !known_generation(remote.from, remote.start_time)) {
    return R(reject::PeerNotInClusterOrStartTimeMismatch{remote.from, remote.start_time});
  }
  return R(reject::UnexpectedPeer{expected->peer_id, expected->start_time_floor, remote.from,
                                  remote.start_time});
}

void warn_p2p_handshake_reject(std::string_view transport, HandshakeDirection direction,
                               std::string_view peer_sock, const P2pHello& local,
                               const P2pHello* remote, const P2pHandshakeRejectReason& reason) {
  static const P2pHello kNone = [] {
    P2pHello none;
    none.wire_version = 0;
    return none;
  }();
  const P2pHello& r = remote ? *remote : kNone;
  VARNOK_WARN("communication_core::p2p::transport_control",
      "P2P handshake rejected transport={} direction={} peer_sock={} reason={} local_from={} "
      "local_start_time={} local_commit_id={} local_commit_unknown={} local_pid={} "
      "local_hostname={} local_ip_list={} remote_from={} remote_start_time={} "
      "remote_commit_id={} remote_commit_unknown={} remote_pid={} remote_hostname={} "
      "remote_ip_list={}",
      transport, direction == HandshakeDirection::Incoming ? "Incoming" : "Outgoing", varnok_framework::quoted(peer_sock),
      debug_string(reason), varnok_framework::quoted(local.from), local.start_time, varnok_framework::quoted(local.commit_id),
      local.commit_id == kUnknownCommitId, local.pid, varnok_framework::quoted(local.hostname.value_or("")), local.ip_list,
      varnok_framework::quoted(r.from), r.start_time, varnok_framework::quoted(r.commit_id), remote && r.commit_id == kUnknownCommitId, r.pid,
      varnok_framework::quoted(r.hostname.value_or("")), r.ip_list);
}

}  // namespace communication_core::p2p
