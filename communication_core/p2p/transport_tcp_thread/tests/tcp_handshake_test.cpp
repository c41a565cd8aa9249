#include "communication_core/p2p/transport_tcp_thread/tcp_handshake.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace communication_core::p2p::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const std::string kCommit(40, 'c');
const KnownGenerationFn kAnyGeneration = [](std::string_view, uint64_t) { return true; };

P2pHello make_hello(std::string from, uint64_t start, std::string commit = kCommit) {
  return P2pHello{.from = std::move(from), .start_time = start, .commit_id = std::move(commit),
                  .pid = 42, .hostname = "host", .ip_list = {"127.0.0.1"}};
}

// A connected loopback pair driven by one io_context.
class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeTest() : client(io), server(io) { reconnect(); }

  // A fresh connected pair in `client` and `server`.
  void reconnect() {
    client = tcp::socket(io);
    server = tcp::socket(io);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(value));
    });
    io.run_for(std::chrono::seconds(20));
    io.restart();
    EXPECT_TRUE(out.has_value()) << "task did not finish";
    return std::move(*out);
  }

  static std::vector<std::byte> framed(uint8_t lane_or_status, const std::vector<std::byte>& hello) {
    auto prefix = encode_handshake_prefix(lane_or_status, static_cast<uint32_t>(hello.size()));
    std::vector<std::byte> out(prefix.begin(), prefix.end());
    out.insert(out.end(), hello.begin(), hello.end());
    return out;
  }

  asio::io_context io;
  tcp::socket client;
  tcp::socket server;
};

TEST_F(HandshakeTest, PrefixGoldenBytes) {
  auto p = encode_handshake_prefix(9, 0x01020304);
  std::vector<int> want = {'V', 'K', 'T', 'P', 7, 9, 1, 2, 3, 4};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(std::to_integer<int>(p[i]), want[i]) << i;
}

TEST_F(HandshakeTest, ClientAndServerAgree) {
  const P2pHello server_hello = make_hello("server", 500);
  const P2pHello client_hello = make_hello("client", 7);
  std::optional<TcpHandshakeRequest> accepted;
  asio::co_spawn(io, tcp_handshake_server(server, "peer", server_hello, kAnyGeneration),
                 [&](std::exception_ptr, std::optional<TcpHandshakeRequest> r) { accepted = std::move(r); });
  auto gen = run(tcp_handshake_client(client, "127.0.0.1:1", TcpLane::Bulk1, client_hello,
                                      ExpectedPeer{"server", 400}, nullptr));
  ASSERT_TRUE(gen) << gen.error();
  EXPECT_EQ(*gen, (PeerGen{"server", 500}));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->lane, TcpLane::Bulk1);
  EXPECT_EQ(accepted->hello, client_hello);
}

TEST_F(HandshakeTest, ServerReadRefusals) {
  auto hello = encode_p2p_hello(make_hello("client", 1));
  auto with_byte = [&](size_t index, uint8_t value) {
    auto f = framed(0, hello);
    f[index] = std::byte{value};
    return f;
  };
  auto with_len = [&](uint32_t len) {
    auto p = encode_handshake_prefix(0, len);
    return std::vector<std::byte>(p.begin(), p.end());
  };
  auto truncated = framed(0, hello);
  truncated.resize(truncated.size() - 1);
  struct Case {
    std::string name;
    std::vector<std::byte> bytes;
    std::string error;
  } cases[] = {
      {"magic", with_byte(0, 'X'), "tcp handshake magic mismatch"},
      {"version", with_byte(4, 6), "tcp handshake version mismatch: expected=7, got=6"},
      {"lane 16 before hello", with_byte(5, 16), "tcp handshake invalid lane: 16"},
      {"inactive lane", with_byte(5, 7),
       "tcp handshake lane control7 disabled by current tcp_thread lane topology: control_lanes=4 "
       "bulk_lanes=2"},
      {"hello_len 0", with_len(0), "tcp handshake invalid hello_len: 0"},
      {"hello_len 65537", with_len(65537), "tcp handshake invalid hello_len: 65537"},
      {"undecodable hello", framed(0, std::vector<std::byte>(3)),
       "tcp handshake decode hello failed: malformed compact binary input"},
      {"eof inside hello", truncated, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket cl(ctx), sv(ctx);
    cl.connect(acceptor.local_endpoint());
    acceptor.accept(sv);
    asio::write(cl, asio::buffer(c.bytes));
    cl.shutdown(tcp::socket::shutdown_send);
    std::optional<std::expected<TcpHandshakeRequest, std::string>> got;
    asio::co_spawn(ctx, tcp_handshake_read(sv), [&](std::exception_ptr, auto r) { got = std::move(r); });
    ctx.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_FALSE(got->has_value()) << c.name;
    EXPECT_EQ(got->error(), c.error) << c.name;
  }
}

TEST_F(HandshakeTest, LargestHelloIsAccepted) {
  P2pHello big = make_hello("client", 1);
  big.hostname = std::string();
  const size_t base = encode_p2p_hello(big).size();
  big.hostname = std::string(kMaxEncodedHelloLen - base, 'x');
  ASSERT_EQ(encode_p2p_hello(big).size(), kMaxEncodedHelloLen);
  auto w = run(tcp_handshake_write(client, TcpLane::Control0, big));
  ASSERT_TRUE(w) << w.error();
  auto r = run(tcp_handshake_read(server));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->hello, big);

  big.hostname->push_back('x');
  auto too_big = run(tcp_handshake_write(client, TcpLane::Control0, big));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "tcp handshake hello too large: len=65537 (max 65536)");
}

TEST_F(HandshakeTest, AckReadRefusals) {
  auto hello = encode_p2p_hello(make_hello("server", 1));
  struct Case {
    std::string name;
    std::vector<std::byte> bytes;
    std::string error;
  };
  auto bad = framed(0, hello);
  bad[1] = std::byte{'X'};
  auto version = framed(0, hello);
  version[4] = std::byte{8};
  auto zero = encode_handshake_prefix(0, 0);
  Case cases[] = {
      {"magic", bad, "tcp handshake ack magic mismatch"},
      {"version", version, "tcp handshake ack version mismatch: expected=7, got=8"},
      {"hello_len 0", std::vector<std::byte>(zero.begin(), zero.end()), "tcp handshake ack invalid hello_len: 0"},
      {"undecodable hello", framed(0, {std::byte{1}}),
       "tcp handshake ack decode hello failed: malformed compact binary input"},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket cl(ctx), sv(ctx);
    cl.connect(acceptor.local_endpoint());
    acceptor.accept(sv);
    asio::write(sv, asio::buffer(c.bytes));
    sv.shutdown(tcp::socket::shutdown_send);
    std::optional<std::expected<TcpHandshakeAck, std::string>> got;
    asio::co_spawn(ctx, tcp_handshake_read_ack(cl), [&](std::exception_ptr, auto r) { got = std::move(r); });
    ctx.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_FALSE(got->has_value()) << c.name;
    EXPECT_EQ(got->error(), c.error) << c.name;
  }
}

// A client of another build, and a client whose generation the server does not know yet (its
// messages would be declined by the server's node core, so its lanes must not read as ready).
TEST_F(HandshakeTest, ServerRefusesWithStatusOneAndItsHello) {
  struct Case {
    std::string name;
    P2pHello client;
    KnownGenerationFn known;
  };
  const std::vector<Case> cases = {
      {"other build", make_hello("client", 1, std::string(40, 'd')), kAnyGeneration},
      {"generation not known yet", make_hello("client", 2),
       [](std::string_view id, uint64_t start) { return id == "client" && start == 1; }},
  };
  for (const Case& c : cases) {
    reconnect();
    const P2pHello server_hello = make_hello("server", 500);
    std::optional<TcpHandshakeRequest> accepted{TcpHandshakeRequest{}};
    asio::co_spawn(io, tcp_handshake_server(server, "peer", server_hello, c.known),
                   [&](std::exception_ptr, std::optional<TcpHandshakeRequest> r) { accepted = std::move(r); });
    auto wrote = run(tcp_handshake_write(client, TcpLane::Control0, c.client));
    ASSERT_TRUE(wrote) << c.name;
    auto ack = run(tcp_handshake_read_ack(client));
    ASSERT_TRUE(ack) << c.name << ": " << ack.error();
    EXPECT_EQ(ack->status, kAckRejected) << c.name;
    EXPECT_EQ(ack->hello, server_hello) << c.name;
    EXPECT_FALSE(accepted.has_value()) << c.name;
  }
}

TEST_F(HandshakeTest, ClientJudgesHelloBeforeStatus) {
  struct Case {
    std::string name;
    P2pHello server_hello;
    uint8_t status;
    std::string error;
  } cases[] = {
      {"status refusal", make_hello("server", 500), kAckRejected,
       "tcp handshake rejected by peer: hostport=h:1, lane=control2, status=1"},
      {"validation wins over status", make_hello("server", 10), kAckRejected,
       "tcp handshake rejected by p2p hello validation: hostport=h:1, lane=control2, "
       "reason=PeerNotInClusterOrStartTimeMismatch { peer_id: \"server\", peer_start_time: 10 }"},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket cl(ctx), sv(ctx);
    cl.connect(acceptor.local_endpoint());
    acceptor.accept(sv);
    // The server answers without reading; the client's request stays in the socket buffer.
    std::optional<std::expected<void, std::string>> sent;
    asio::co_spawn(ctx, tcp_handshake_write_ack(sv, c.status, c.server_hello),
                   [&](std::exception_ptr, auto r) { sent = std::move(r); });
    std::optional<std::expected<PeerGen, std::string>> got;
    asio::co_spawn(ctx,
                   tcp_handshake_client(cl, "h:1", TcpLane::Control2, make_hello("client", 1),
                                        ExpectedPeer{"server", 100}, nullptr),
                   [&](std::exception_ptr, auto r) { got = std::move(r); });
    ctx.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_FALSE(got->has_value()) << c.name;
    EXPECT_EQ(got->error(), c.error) << c.name;
  }
}

TEST_F(HandshakeTest, SilentClientIsDroppedAtTheDeadline) {
  std::optional<std::optional<TcpHandshakeRequest>> result;
  auto started = std::chrono::steady_clock::now();
  asio::co_spawn(io, tcp_handshake_server(server, "peer", make_hello("server", 1), kAnyGeneration,
                                          std::chrono::milliseconds(200)),
                 [&](std::exception_ptr, std::optional<TcpHandshakeRequest> r) { result = std::move(r); });
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace communication_core::p2p::tcp
