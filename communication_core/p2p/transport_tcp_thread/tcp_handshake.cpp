#include "communication_core/p2p/transport_tcp_thread/tcp_handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "varnok_util/log/log.h"
#include "communication_core/p2p/transport_control/byte_order.h"

namespace communication_core::p2p::tcp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

template <class T = void>
std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// Writes header then body with vectored writes until both are out; a write of 0 bytes is an error.
asio::awaitable<std::expected<void, std::string>> write_prefixed(
    Socket& socket, const std::array<std::byte, kHandshakeHeaderLen>& prefix,
    std::span<const std::byte> body) {
  const size_t total = prefix.size() + body.size();
  size_t written = 0;
  while (written < total) {
    std::array<asio::const_buffer, 2> bufs;
    if (written < prefix.size()) {
      bufs = {asio::buffer(prefix.data() + written, prefix.size() - written),
              asio::buffer(body.data(), body.size())};
    } else {
      bufs = {asio::const_buffer(), asio::buffer(body.data() + (written - prefix.size()),
                                                 total - written)};
    }
    auto [ec, n] = co_await socket.async_write_some(bufs, kNoThrow);
    if (ec) co_return fail(ec.message());
    if (n == 0) co_return fail("tcp write_vectored returned 0");
    written += n;
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> read_exact(Socket& socket, std::span<std::byte> out) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(out.data(), out.size()), kNoThrow);
  if (ec == asio::error::eof) co_return fail("failed to fill whole buffer");
  if (ec) co_return fail(ec.message());
  co_return std::expected<void, std::string>{};
}

std::expected<std::vector<std::byte>, std::string> encode_hello_checked(const P2pHello& hello,
                                                                        std::string_view what) {
  std::vector<std::byte> bytes = encode_p2p_hello(hello);
  if (bytes.size() > kMaxEncodedHelloLen) {
    return fail(fmt::format("tcp handshake {}hello too large: len={} (max {})", what, bytes.size(),
                            kMaxEncodedHelloLen));
  }
  return bytes;
}

// The fields after magic and version differ between header and ack only in their error texts.
struct PrefixTexts {
  std::string_view what;  // "" for the header, "ack " for the ack
};

asio::awaitable<std::expected<void, std::string>> read_magic_and_version(Socket& socket,
                                                                         PrefixTexts texts) {
  std::array<std::byte, 4> magic;
  if (auto r = co_await read_exact(socket, magic); !r) co_return r;
  if (magic != kHandshakeMagic) co_return fail(fmt::format("tcp handshake {}magic mismatch", texts.what));
  std::array<std::byte, 1> version;
  if (auto r = co_await read_exact(socket, version); !r) co_return r;
  if (uint8_t v = std::to_integer<uint8_t>(version[0]); v != kHandshakeVersion) {
    co_return fail(fmt::format("tcp handshake {}version mismatch: expected={}, got={}", texts.what,
                               kHandshakeVersion, v));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<P2pHello, std::string>> read_hello(Socket& socket, PrefixTexts texts) {
  std::array<std::byte, 4> len_bytes;
  if (auto r = co_await read_exact(socket, len_bytes); !r) co_return fail(std::move(r.error()));
  const uint32_t len = load_be32(len_bytes.data());
  if (len == 0 || len > kMaxEncodedHelloLen) {
    co_return fail(fmt::format("tcp handshake {}invalid hello_len: {}", texts.what, len));
  }
  std::vector<std::byte> body(len);
  if (auto r = co_await read_exact(socket, body); !r) co_return fail(std::move(r.error()));
  auto hello = decode_p2p_hello(body);
  if (!hello) co_return fail(fmt::format("tcp handshake {}decode hello failed: {}", texts.what, hello.error()));
  co_return std::move(*hello);
}

}  // namespace

std::array<std::byte, kHandshakeHeaderLen> encode_handshake_prefix(uint8_t lane_or_status,
                                                                   uint32_t hello_len) {
  std::array<std::byte, kHandshakeHeaderLen> out;
  std::copy(kHandshakeMagic.begin(), kHandshakeMagic.end(), out.begin());
  out[4] = std::byte{kHandshakeVersion};
  out[5] = std::byte{lane_or_status};
  store_be32(out.data() + 6, hello_len);
  return out;
}

HandshakeResult<void> tcp_handshake_write(Socket& socket, TcpLane lane, P2pHello local) {
  auto hello = encode_hello_checked(local, "");
  if (!hello) co_return fail(std::move(hello.error()));
  co_return co_await write_prefixed(
      socket, encode_handshake_prefix(to_u8(lane), static_cast<uint32_t>(hello->size())), *hello);
}

HandshakeResult<void> tcp_handshake_write_ack(Socket& socket, uint8_t status, P2pHello local) {
  auto hello = encode_hello_checked(local, "ack ");
  if (!hello) co_return fail(std::move(hello.error()));
  co_return co_await write_prefixed(
      socket, encode_handshake_prefix(status, static_cast<uint32_t>(hello->size())), *hello);
}

HandshakeResult<TcpHandshakeAck> tcp_handshake_read_ack(Socket& socket) {
  constexpr PrefixTexts texts{"ack "};
  if (auto r = co_await read_magic_and_version(socket, texts); !r) co_return fail(std::move(r.error()));
  std::array<std::byte, 1> status;
  if (auto r = co_await read_exact(socket, status); !r) co_return fail(std::move(r.error()));
  auto hello = co_await read_hello(socket, texts);
  if (!hello) co_return fail(std::move(hello.error()));
  co_return TcpHandshakeAck{std::to_integer<uint8_t>(status[0]), std::move(*hello)};
}

HandshakeResult<TcpHandshakeRequest> tcp_handshake_read(Socket& socket) {
  constexpr PrefixTexts texts{""};
  if (auto r = co_await read_magic_and_version(socket, texts); !r) co_return fail(std::move(r.error()));
  std::array<std::byte, 1> lane_byte;
  if (auto r = co_await read_exact(socket, lane_byte); !r) co_return fail(std::move(r.error()));
  const auto lane = tcp_lane_from_u8(std::to_integer<uint8_t>(lane_byte[0]));
  if (!lane) co_return fail(fmt::format("tcp handshake invalid lane: {}", std::to_integer<uint8_t>(lane_byte[0])));
  if (!is_active(*lane)) {
    co_return fail(fmt::format(
        "tcp handshake lane {} disabled by current tcp_thread lane topology: control_lanes={} "
        "bulk_lanes={}",
        as_str(*lane), control_lanes().size(), bulk_lanes().size()));
  }
  auto hello = co_await read_hello(socket, texts);
  if (!hello) co_return fail(std::move(hello.error()));
  co_return TcpHandshakeRequest{std::move(*hello), *lane};
}

HandshakeResult<PeerGen> tcp_handshake_client(Socket& socket, std::string hostport, TcpLane lane,
                                              P2pHello local, ExpectedPeer expected,
                                              KnownGenerationFn known_generation) {
  constexpr std::string_view kTcp = "Tcp";
  if (auto w = co_await tcp_handshake_write(socket, lane, local); !w) {
    warn_p2p_handshake_reject(kTcp, HandshakeDirection::Outgoing, hostport, local, nullptr,
                              reject::TransportHandshakeError{fmt::format(
                                  "tcp handshake write failed: lane={}, err={}", as_str(lane), w.error())});
    co_return fail(fmt::format("tcp handshake write failed: {}", w.error()));
  }
  auto ack = co_await tcp_handshake_read_ack(socket);
  if (!ack) {
    warn_p2p_handshake_reject(kTcp, HandshakeDirection::Outgoing, hostport, local, nullptr,
                              reject::TransportHandshakeError{fmt::format(
                                  "tcp handshake ack read failed: lane={}, err={}", as_str(lane), ack.error())});
    co_return fail(fmt::format("tcp handshake ack failed: {}", ack.error()));
  }
  // The server's hello is judged before its status, so a refusal names our own reason first.
  if (auto valid = validate_p2p_hello(local, ack->hello, expected, known_generation); !valid) {
    warn_p2p_handshake_reject(kTcp, HandshakeDirection::Outgoing, hostport, local, &ack->hello,
                              valid.error());
    co_return fail(fmt::format("tcp handshake rejected by p2p hello validation: hostport={}, lane={}, reason={}",
                               hostport, as_str(lane), valid.error()));
  }
  if (ack->status != kAckAccepted) {
    warn_p2p_handshake_reject(kTcp, HandshakeDirection::Outgoing, hostport, local, &ack->hello,
                              reject::TransportHandshakeError{fmt::format(
                                  "tcp handshake rejected by peer: lane={}, status={}", as_str(lane), ack->status)});
    co_return fail(fmt::format("tcp handshake rejected by peer: hostport={}, lane={}, status={}", hostport,
                               as_str(lane), ack->status));
  }
  co_return PeerGen{ack->hello.from, static_cast<int64_t>(ack->hello.start_time)};
}

asio::awaitable<std::optional<TcpHandshakeRequest>> tcp_handshake_server(
    Socket& socket, std::string peer_sock, P2pHello local, KnownGenerationFn known_generation,
    std::chrono::steady_clock::duration read_timeout) {
  constexpr std::string_view kTcp = "Tcp";
  asio::steady_timer deadline(socket.get_executor(), read_timeout);
  auto raced = co_await (tcp_handshake_read(socket) || deadline.async_wait(kNoThrow));
  if (raced.index() == 1) {
    warn_p2p_handshake_reject(kTcp, HandshakeDirection::Incoming, peer_sock, local, nullptr,
                              reject::TransportHandshakeError{"tcp handshake read timed out: deadline has elapsed"});
    co_return std::nullopt;
  }
  auto request = std::move(std::get<0>(raced));
  if (!request) {
    warn_p2p_handshake_reject(kTcp, HandshakeDirection::Incoming, peer_sock, local, nullptr,
                              reject::TransportHandshakeError{
                                  fmt::format("tcp handshake read failed: {}", request.error())});
    co_return std::nullopt;
  }
  // Inbound connections may come from any member that passes the hello checks and that this node
  // already knows: the membership of a newly started peer can reach this node after its dial does.
  auto valid = validate_p2p_hello(local, request->hello, std::nullopt, nullptr);
  if (valid && !known_generation(request->hello.from, request->hello.start_time)) {
    valid = std::unexpected(P2pHandshakeRejectReason(
        reject::PeerNotInClusterOrStartTimeMismatch{request->hello.from, request->hello.start_time}));
  }
  if (!valid) {
    warn_p2p_handshake_reject(kTcp, HandshakeDirection::Incoming, peer_sock, local, &request->hello,
                              valid.error());
    if (auto w = co_await tcp_handshake_write_ack(socket, kAckRejected, local); !w) {
      VARNOK_WARN("communication_core::p2p::transport_tcp_thread", "TCP handshake ack(reject) write failed: peer_sock={}, err={}", peer_sock,
                  w.error());
    }
    co_return std::nullopt;
  }
  if (auto w = co_await tcp_handshake_write_ack(socket, kAckAccepted, local); !w) {
    VARNOK_WARN("communication_core::p2p::transport_tcp_thread", "TCP handshake ack write failed: peer_sock={}, err={}", peer_sock, w.error());
    co_return std::nullopt;
  }
  co_return std::move(*request);
}

}  // namespace communication_core::p2p::tcp
