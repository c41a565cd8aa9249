// The TCP handshake: the client's 10-byte "VKTP" header and hello, the server's 10-byte ack and
// hello, and both sides' exchange with validation. Runs on the async runtime before a socket is
// handed to a reactor thread.
//
//   header: "VKTP" | version 7 | lane   | hello_len u32 BE | hello
//   ack:    "VKTP" | version 7 | status | hello_len u32 BE | hello
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "communication_core/p2p/tier_snapshot/tier_records.h"
#include "communication_core/p2p/transport_control/p2p_hello.h"
#include "communication_core/p2p/transport_tcp_thread/tcp_lane.h"

namespace communication_core::p2p::tcp {

inline constexpr std::array<std::byte, 4> kHandshakeMagic = {std::byte{'V'}, std::byte{'K'},
                                                             std::byte{'T'}, std::byte{'P'}};
inline constexpr uint8_t kHandshakeVersion = 7;
inline constexpr size_t kHandshakeHeaderLen = 10;
inline constexpr uint8_t kAckAccepted = 0;
inline constexpr uint8_t kAckRejected = 1;
inline constexpr std::chrono::seconds kServerHandshakeReadTimeout{15};

// The 10 bytes before a hello; `lane_or_status` is the lane in the header, the status in the ack.
std::array<std::byte, kHandshakeHeaderLen> encode_handshake_prefix(uint8_t lane_or_status,
                                                                   uint32_t hello_len);

struct TcpHandshakeRequest {
  P2pHello hello;
  TcpLane lane;
};

struct TcpHandshakeAck {
  uint8_t status;
  P2pHello hello;
};

using Socket = boost::asio::ip::tcp::socket;
// Coroutines: arguments are taken by value so that nothing dangles while the task is suspended;
// only the socket must outlive the task.
template <class T>
using HandshakeResult = boost::asio::awaitable<std::expected<T, std::string>>;

// Client: header and hello in vectored writes until all is out.
HandshakeResult<void> tcp_handshake_write(Socket& socket, TcpLane lane, P2pHello local);
// Client: the server's ack and hello, checked field by field as they arrive.
HandshakeResult<TcpHandshakeAck> tcp_handshake_read_ack(Socket& socket);
// Server: the client's header and hello; the lane must be active in this process.
HandshakeResult<TcpHandshakeRequest> tcp_handshake_read(Socket& socket);
// Server: the ack with its status and the local hello.
HandshakeResult<void> tcp_handshake_write_ack(Socket& socket, uint8_t status, P2pHello local);

// Client side of one lane after connect: write, read the ack, validate the server's hello against
// the expected peer, then look at the status. Success yields the server's generation.
HandshakeResult<PeerGen> tcp_handshake_client(Socket& socket, std::string hostport, TcpLane lane,
                                              P2pHello local, ExpectedPeer expected,
                                              KnownGenerationFn known_generation);

// Server side of one accepted socket: read within `read_timeout`, validate (no expected peer) and
// answer. A client whose generation `known_generation` does not (yet) know is refused: its
// messages would be declined by this node, while an accepted handshake tells the client that the
// lane carries them. Returns the accepted request, or nullopt when the connection must be dropped
// (the reason has been logged).
boost::asio::awaitable<std::optional<TcpHandshakeRequest>> tcp_handshake_server(
    Socket& socket, std::string peer_sock, P2pHello local, KnownGenerationFn known_generation,
    std::chrono::steady_clock::duration read_timeout = kServerHandshakeReadTimeout);

}  // namespace communication_core::p2p::tcp
