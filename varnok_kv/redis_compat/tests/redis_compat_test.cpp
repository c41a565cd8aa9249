// The RESP2 server over real sockets: the Debian redis-cli as an ordinary client, and raw sockets for
// what a well-behaved client never sends (pipelines cut anywhere, malformed framing, oversized
// announcements, CR LF smuggled into names) and for clients that stall.
#include "varnok_kv/redis_compat/server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/log_capture.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_kv/redis_compat/tests/test_framework.h"

namespace varnok_kv::redis_compat {
namespace {

using namespace std::chrono_literals;
using testing::RedisCompatTestFramework;

// A plain TCP client; every read is bounded by a receive timeout.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    const timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Exactly n bytes, or fewer when the connection ends or the timeout passes first.
  std::string read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  struct Rest {
    std::string bytes;
    bool closed = false;  // the server closed; false when the timeout passed instead
  };
  Rest read_to_end() {
    Rest rest;
    char buf[4096];
    for (;;) {
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got == 0) rest.closed = true;
      if (got <= 0) return rest;
      rest.bytes.append(buf, static_cast<std::size_t>(got));
    }
  }
  // Sends and reads as many bytes as `expected` has.
  std::string exchange(std::string_view request, std::string_view expected) {
    send(request);
    return read(expected.size());
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string command(std::initializer_list<std::string_view> parts) {
  std::string out = fmt::format("*{}\r\n", parts.size());
  for (const auto p : parts) out += fmt::format("${}\r\n{}\r\n", p.size(), p);
  return out;
}

class RedisCompat : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  std::uint16_t start(RedisCompatLimits limits = {}) {
    auto port = start_redis_compat_server(framework_, "127.0.0.1", 0, limits);
    EXPECT_TRUE(port) << port.error().message();
    return port.value_or(0);
  }
  void stop() {
    if (!framework_) return;
    framework_->shut_down();
    framework_.reset();
  }

  std::shared_ptr<varnok_framework::Runtime> rt_ = varnok_framework::testing::make_runtime(2);
  std::shared_ptr<RedisCompatTestFramework> framework_ = std::make_shared<RedisCompatTestFramework>(rt_);
};

// Runs redis-cli with the arguments and returns what it printed.
std::string cli(std::uint16_t port, const std::vector<std::string>& args) {
  varnok_testing::TempDir dir("varnok-redis-cli");
  const auto out = (dir.path() / "out").string();
  std::vector<std::string> argv{"redis-cli", "--no-raw", "-h", "127.0.0.1", "-p", std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = varnok_testing::ChildProcess::spawn(argv, {}, out);
  const auto status = child.wait_for(30s);
  EXPECT_TRUE(status && WIFEXITED(*status)) << "redis-cli did not finish";
  return varnok_testing::read_file(out);
}

TEST_F(RedisCompat, AnswersRedisCli) {
  const auto port = start();
  const std::vector<std::pair<std::vector<std::string>, std::string>> steps{
      {{"PING"}, "PONG\n"},
      {{"ping", "hello"}, "\"hello\"\n"},
      {{"GET", "k"}, "(nil)\n"},
      {{"SET", "k", "v 1"}, "OK\n"},
      {{"get", "k"}, "\"v 1\"\n"},
      {{"Set", "empty", ""}, "OK\n"},
      {{"GET", "empty"}, "\"\"\n"},
      {{"EXISTS", "k", "k", "nope"}, "(integer) 2\n"},
      {{"DEL", "k", "k", "nope"}, "(integer) 1\n"},
      {{"EXISTS", "k"}, "(integer) 0\n"},
      {{"SET", "k", "v", "EX", "10"}, "(error) ERR SET requires key and value\n"},
      {{"GET", "k"}, "(nil)\n"},
      {{"CONFIG", "GET", "SAVE"}, "1) \"save\"\n2) \"\"\n"},
      {{"config", "get", "appendonly"}, "1) \"appendonly\"\n2) \"no\"\n"},
      {{"CONFIG", "GET", "*"}, "1) \"save\"\n2) \"\"\n3) \"appendonly\"\n4) \"no\"\n"},
      {{"CONFIG", "GET", "maxmemory"}, "(empty array)\n"},
      {{"CONFIG", "SET", "save", ""}, "(error) ERR unsupported command: CONFIG\n"},
      {{"FlushAll"}, "(error) ERR unsupported command: FlushAll\n"},
      {{"PING", "a", "b"}, "(error) ERR PING takes at most 1 argument\n"},
      {{"QUIT", "now"}, "OK\n"},
  };
  for (const auto& [args, expected] : steps) {
    EXPECT_EQ(cli(port, args), expected) << fmt::format("{}", fmt::join(args, " "));
  }
}

TEST_F(RedisCompat, PipelinedRequestsAreAnsweredInOrder) {
  const auto port = start();
  Client c(port);
  ASSERT_TRUE(c.connected());
  std::string batch;
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    batch += command({"SET", fmt::format("key{}", i), fmt::format("value{}", i)});
    expected += "+OK\r\n";
  }
  for (int i = 9; i >= 0; --i) {
    batch += command({"GET", fmt::format("key{}", i)});
    expected += fmt::format("$6\r\nvalue{}\r\n", i);
  }
  batch += command({"DEL", "key0", "key0"}) + command({"GET", "key0"}) + command({"SET", "e", ""}) +
           command({"GET", "e"}) + "*0\r\n" + "*1\r\n$-1\r\n" + command({"EXISTS", "e", "e"}) +
           command({"PING"});
  expected += ":1\r\n$-1\r\n+OK\r\n$0\r\n\r\n-ERR empty command\r\n-ERR empty command\r\n:2\r\n+PONG\r\n";
  EXPECT_EQ(c.exchange(batch, expected), expected);

  // A batch cut in the middle of a request: what is complete is answered without waiting for the
  // rest, as a client may wait for those answers before it sends more.
  const std::string get = command({"GET", "key1"});
  EXPECT_EQ(c.exchange(command({"PING"}) + get.substr(0, 9), "+PONG\r\n"), "+PONG\r\n");
  EXPECT_EQ(c.exchange(get.substr(9), "$6\r\nvalue1\r\n"), "$6\r\nvalue1\r\n");

  // Large values pass whole, in either direction.
  const std::string big(3 << 20, 'x');
  EXPECT_EQ(c.exchange(command({"SET", "big", big}) + command({"GET", "big"}) + command({"PING"}),
                       "+OK\r\n$3145728\r\n" + big + "\r\n+PONG\r\n"),
            "+OK\r\n$3145728\r\n" + big + "\r\n+PONG\r\n");
}

// What one malformed request gets: its reply, and whether the server then closes.
struct Malformed {
  const char* name;
  std::string request;
  std::string reply;
  bool closes;
};

TEST_F(RedisCompat, MalformedRequestsAndOversizedAnnouncements) {
  const auto port = start({.max_line_bytes = 64, .max_elements = 4, .max_bulk_bytes = 16, .max_request_bytes = 24});
  const std::vector<Malformed> cases{
      {"inline command", "PING\r\n", "-ERR protocol error: expected array\r\n", true},
      {"empty line", "\r\n", "-ERR protocol error: empty request line\r\n", true},
      {"LF alone", "*1\n", "-ERR protocol error: missing CRLF\r\n", true},
      {"negative count", "*-1\r\n", "", true},
      {"count not a number", "*1x\r\n", "-ERR protocol error: array len invalid\r\n", true},
      {"count overflows", "*99999999999999999999\r\n", "-ERR protocol error: array len invalid\r\n", true},
      {"count not utf8", "*\xff\r\n", "-ERR protocol error: array len not utf8\r\n", true},
      {"empty element header", "*1\r\n\r\n", "-ERR protocol error: empty element header\r\n", true},
      {"integer element", "*1\r\n:1\r\n", "-ERR protocol error: unsupported element type\r\n", true},
      {"bulk length below -1", "*1\r\n$-2\r\n", "-ERR protocol error: bulk len invalid\r\n", true},
      {"bulk without CR LF", "*1\r\n$4\r\nPINGxx", "-ERR protocol error: bulk missing CRLF\r\n", true},
      {"simple-string elements", "*2\r\n+ECHO?\r\n+\r\n", "-ERR unsupported command: ECHO?\r\n", false},
      {"line over the cap", "*1\r\n$" + std::string(80, '1') + "\r\n",
       "-ERR protocol error: line too long (> 64 bytes)\r\n", true},
      {"line over the cap without LF", std::string(100, '*'), "-ERR protocol error: line too long (> 64 bytes)\r\n",
       true},
      {"too many elements", "*5\r\n", "-ERR protocol error: too many elements (5 > 4)\r\n", true},
      {"huge element count", "*9223372036854775807\r\n",
       "-ERR protocol error: too many elements (9223372036854775807 > 4)\r\n", true},
      {"bulk over the cap", "*1\r\n$17\r\n", "-ERR protocol error: bulk too large (17 > 16)\r\n", true},
      {"request over the cap", command({"SET", "0123456789", "0123456789ab"}),
       "-ERR protocol error: request too large (> 24 bytes)\r\n", true},
      // CR LF inside a command name cannot start a second reply line.
      {"injected reply", command({"X\r\n+OK\r\n:1"}), "-ERR unsupported command: X\\r\\n+OK\\r\\n:1\r\n", false},
      {"name not utf8", command({"G\xff"}), "-ERR unsupported command: G\xef\xbf\xbd\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    if (c.closes) {
      const auto rest = client.read_to_end();
      EXPECT_EQ(rest.bytes, c.reply);
      EXPECT_TRUE(rest.closed);
    } else {
      EXPECT_EQ(client.read(c.reply.size()), c.reply);
      EXPECT_EQ(client.exchange(command({"PING"}), "+PONG\r\n"), "+PONG\r\n") << "the connection stays open";
    }
  }
}

TEST_F(RedisCompat, EndsOfConversation) {
  const auto port = start();
  {
    // QUIT with arguments: its reply, then the close.
    Client c(port);
    c.send(command({"quit", "x"}) + command({"PING"}));
    const auto rest = c.read_to_end();
    EXPECT_EQ(rest.bytes, "+OK\r\n");
    EXPECT_TRUE(rest.closed);
  }
  {
    // A client that closes its side right after a request still gets the reply, then the eof error.
    Client c(port);
    c.send(command({"PING"}));
    c.shutdown_write();
    const auto rest = c.read_to_end();
    EXPECT_EQ(rest.bytes, "+PONG\r\n-ERR protocol error: eof\r\n");
    EXPECT_TRUE(rest.closed);
  }
  {
    // Ending inside a bulk.
    Client c(port);
    c.send("*1\r\n$10\r\nPIN");
    c.shutdown_write();
    EXPECT_EQ(c.read_to_end().bytes, "-ERR protocol error: early eof\r\n");
  }
}

TEST_F(RedisCompat, StalledClientsHoldUpNoOne) {
  const auto port = start();
  Client setter(port);
  const std::string value(1 << 20, 'v');
  ASSERT_EQ(setter.exchange(command({"SET", "v", value}), "+OK\r\n"), "+OK\r\n");

  // One client stops inside a request, another asks for far more than it reads, a third announces a
  // bulk it never sends.
  Client half(port);
  half.send("*2\r\n$3\r\nGET\r\n");
  Client deaf(port);
  std::string many;
  for (int i = 0; i < 64; ++i) many += command({"GET", "v"});
  deaf.send(many);
  Client promised(port);
  promised.send("*1\r\n$536870912\r\n");

  Client other(port);
  for (int i = 0; i < 20; ++i) {
    const std::string key = fmt::format("k{}", i);
    ASSERT_EQ(other.exchange(command({"SET", key, "x"}) + command({"GET", key}), "+OK\r\n$1\r\nx\r\n"),
              "+OK\r\n$1\r\nx\r\n");
  }
  // The stalled ones are still served once they go on.
  EXPECT_EQ(half.exchange("$1\r\nv\r\n", "$1048576\r\n"), "$1048576\r\n");
}

TEST_F(RedisCompat, ServersKeepTheirOwnMapsAndEndWithTheFramework) {
  auto& log = varnok_testing::LogCapture::instance();
  log.start("varnok_kv::redis_compat");
  const auto first = start();
  auto other_framework = std::make_shared<RedisCompatTestFramework>(rt_);
  const auto second = start_redis_compat_server(other_framework, "127.0.0.1", 0, {});
  ASSERT_TRUE(second);
  Client a(first);
  Client b(*second);
  ASSERT_EQ(a.exchange(command({"SET", "k", "a"}), "+OK\r\n"), "+OK\r\n");
  EXPECT_EQ(b.exchange(command({"GET", "k"}), "$-1\r\n"), "$-1\r\n");

  // Binding a port in use fails and spawns nothing.
  const auto taken = start_redis_compat_server(framework_, "127.0.0.1", first, {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), std::errc::address_in_use);
  const auto bad = start_redis_compat_server(framework_, "not an address", 0, {});
  EXPECT_FALSE(bad);

  // Shutdown closes the open connections and the listener, and is no failure worth a warning.
  stop();
  const auto lines = log.lines();
  log.stop();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].message, fmt::format("redis_compat RESP2 server started at 127.0.0.1:{} (a map of its own in "
                                          "process memory, not the KV store)",
                                          first));
  for (const auto& line : lines) EXPECT_LT(line.level, varnok_util::log::Level::Warn) << line.message;
  const auto rest = a.read_to_end();
  EXPECT_EQ(rest.bytes, "");
  EXPECT_TRUE(rest.closed);
  Client late(first);
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(b.exchange(command({"PING"}), "+PONG\r\n"), "+PONG\r\n") << "the other framework's server runs on";
  other_framework->shut_down();
}

}  // namespace
}  // namespace varnok_kv::redis_compat
