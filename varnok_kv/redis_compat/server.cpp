#include "varnok_kv/redis_compat/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "varnok_davad/cluster_manager.h"
#include "varnok_framework/bytes.h"
#include "varnok_framework/text.h"
#include "varnok_util/log/log.h"

namespace varnok_kv::redis_compat {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using varnok_framework::Bytes;
using varnok_framework::BytesMut;
using varnok_framework::Task;
using View = varnok_davad::cluster::ClusterManagerView;

constexpr std::string_view kLogTarget = "varnok_kv::redis_compat";
constexpr std::size_t kReadBufferBytes = 8192;
// Replies are sent once this much has gathered, or before the connection waits for more input.
constexpr std::size_t kWriteBufferBytes = 8192;
// Larger values are written from the stored buffer instead of being copied into the reply buffer.
constexpr std::size_t kInlineBulkBytes = 1024;
// A bulk buffer starts at most this large and grows as its bytes arrive.
constexpr std::size_t kBulkFirstReserve = std::size_t{1} << 20;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// ---- the map ------------------------------------------------------------------------------------

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// Values are shared, never copied: a GET takes a reference under the lock and writes after it.
struct Store {
  std::shared_mutex mu;
  std::unordered_map<std::string, Bytes, KeyHash, std::equal_to<>> map;
};

// ---- requests and replies -----------------------------------------------------------------------

// Element 0 is the command name; a null bulk is an absent element.
using Request = std::vector<std::optional<Bytes>>;

bool equals_ascii_ci(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

// The replies of a connection not yet written: text, with large values kept as shared buffers
// between its pieces.
class Replies {
 public:
  void status(std::string_view s) {
    text_ += '+';
    text_ += s;
    text_ += "\r\n";
  }
  // CR and LF of the message are escaped, so that one error reply stays one line.
  void error(std::string_view message) {
    text_ += "-ERR ";
    for (const char c : message) {
      if (c == '\r') {
        text_ += "\\r";
      } else if (c == '\n') {
        text_ += "\\n";
      } else {
        text_ += c;
      }
    }
    text_ += "\r\n";
  }
  void integer(std::size_t v) { line(':', v); }
  void null_bulk() { text_ += "$-1\r\n"; }
  void bulk(std::string_view v) {
    line('$', v.size());
    text_ += v;
    text_ += "\r\n";
  }
  void bulk(const Bytes& v) {
    if (v.size() <= kInlineBulkBytes) return bulk(v.as_string_view());
    line('$', v.size());
    shared_.push_back({text_.size(), v});
    shared_bytes_ += v.size();
    text_ += "\r\n";
  }
  void array_bulk(std::initializer_list<std::string_view> items) {
    line('*', items.size());
    for (const auto item : items) bulk(item);
  }

  std::size_t size() const { return text_.size() + shared_bytes_; }
  bool empty() const { return text_.empty() && shared_.empty(); }
  std::vector<asio::const_buffer> buffers() const {
    std::vector<asio::const_buffer> out;
    out.reserve(2 * shared_.size() + 1);
    std::size_t from = 0;
    for (const auto& s : shared_) {
      out.push_back(asio::buffer(text_.data() + from, s.text_end - from));
      out.push_back(asio::buffer(s.value.data(), s.value.size()));
      from = s.text_end;
    }
    out.push_back(asio::buffer(text_.data() + from, text_.size() - from));
    return out;
  }
  void clear() {
    text_.clear();
    shared_.clear();
    shared_bytes_ = 0;
  }

 private:
  void line(char kind, std::size_t n) {
    text_ += kind;
    text_ += fmt::format_int(n).str();
    text_ += "\r\n";
  }

  struct Shared {
    std::size_t text_end;  // the text before the value ends here
    Bytes value;
  };
  std::string text_;
  std::vector<Shared> shared_;
  std::size_t shared_bytes_ = 0;
};

// Runs one request against the map and writes its one reply. True for QUIT.
bool dispatch(const Request& req, Store& store, Replies& out) {
  if (req.empty() || !req[0]) {
    out.error("empty command");
    return false;
  }
  const std::string_view name = req[0]->as_string_view();
  const std::size_t args = req.size() - 1;
  const auto present = [&](std::size_t i) { return i < req.size() && req[i].has_value(); };
  const auto all_present = [&] { return args >= 1 && std::all_of(req.begin() + 1, req.end(), [](const auto& e) { return e.has_value(); }); };

  if (equals_ascii_ci(name, "ping")) {
    if (args == 0) {
      out.status("PONG");
    } else if (args == 1 && present(1)) {
      out.bulk(*req[1]);
    } else {
      out.error("PING takes at most 1 argument");
    }
  } else if (equals_ascii_ci(name, "get")) {
    if (args != 1 || !present(1)) {
      out.error("GET requires 1 key");
      return false;
    }
    std::optional<Bytes> value;
    {
      std::shared_lock lock(store.mu);
      if (auto it = store.map.find(req[1]->as_string_view()); it != store.map.end()) value = it->second;
    }
    value ? out.bulk(*value) : out.null_bulk();
  } else if (equals_ascii_ci(name, "set")) {
    if (args != 2 || !present(1) || !present(2)) {
      out.error("SET requires key and value");
      return false;
    }
    std::string key(req[1]->as_string_view());
    {
      std::unique_lock lock(store.mu);
      store.map.insert_or_assign(std::move(key), *req[2]);
    }
    out.status("OK");
  } else if (equals_ascii_ci(name, "del")) {
    if (!all_present()) {
      out.error("DEL requires at least 1 key");
      return false;
    }
    std::size_t removed = 0;
    {
      std::unique_lock lock(store.mu);
      for (std::size_t i = 1; i < req.size(); ++i) {
        if (auto it = store.map.find(req[i]->as_string_view()); it != store.map.end()) {
          store.map.erase(it);
          ++removed;
        }
      }
    }
    out.integer(removed);
  } else if (equals_ascii_ci(name, "exists")) {
    if (!all_present()) {
      out.error("EXISTS requires at least 1 key");
      return false;
    }
    std::size_t found = 0;
    {
      std::shared_lock lock(store.mu);
      for (std::size_t i = 1; i < req.size(); ++i) found += store.map.contains(req[i]->as_string_view()) ? 1 : 0;
    }
    out.integer(found);
  } else if (equals_ascii_ci(name, "quit")) {
    out.status("OK");
    return true;
  } else if (equals_ascii_ci(name, "config")) {
    if (req.size() != 3 || !present(1) || !present(2) || !equals_ascii_ci(req[1]->as_string_view(), "get")) {
      out.error("unsupported command: CONFIG");
      return false;
    }
    const std::string_view param = req[2]->as_string_view();
    if (equals_ascii_ci(param, "save")) {
      out.array_bulk({"save", ""});
    } else if (equals_ascii_ci(param, "appendonly")) {
      out.array_bulk({"appendonly", "no"});
    } else if (param == "*") {
      out.array_bulk({"save", "", "appendonly", "no"});
    } else {
      out.array_bulk({});
    }
  } else {
    out.error(fmt::format("unsupported command: {}", varnok_framework::utf8_lossy(name)));
  }
  return false;
}

// A signed decimal integer in 64 bits with an optional sign; nothing else on the line.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (std::uint64_t{1} << 63) / 10 ||
        magnitude * 10 > (std::uint64_t{1} << 63) - digit) {
      return std::nullopt;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::string peer_text(const tcp::endpoint& ep) {
  const auto address = ep.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), ep.port())
                         : fmt::format("{}:{}", address.to_string(), ep.port());
}

// ---- one connection -----------------------------------------------------------------------------

// A failed read of a request: the text of the error reply, or an end without one (a negative array
// count, or the shutdown cancelling the connection's task).
struct CloseQuietly {};
using ReadFailure = std::variant<std::string, CloseQuietly>;

bool cancelled(const boost::system::error_code& ec) { return ec == asio::error::operation_aborted; }

class Connection {
 public:
  Connection(tcp::socket socket, std::string peer, std::shared_ptr<Store> store, RedisCompatLimits limits)
      : socket_(std::move(socket)),
        peer_(std::move(peer)),
        store_(std::move(store)),
        limits_(limits),
        in_(kReadBufferBytes) {}

  // Serves requests until QUIT, a protocol error, a negative array count, a failed write or the
  // shutdown. Never throws: a failure it cannot answer ends the connection with a warning.
  Task<void> serve() {
    try {
      co_await serve_requests();
    } catch (const boost::system::system_error& e) {
      if (!cancelled(e.code())) VARNOK_WARN(kLogTarget, "redis_compat: conn {} failed: {}", peer_, e.what());
    } catch (const std::exception& e) {
      VARNOK_WARN(kLogTarget, "redis_compat: conn {} failed: {}", peer_, e.what());
    }
  }

 private:
  Task<void> serve_requests() {
    for (;;) {
      auto request = co_await read_command();
      if (write_error_) co_return warn_write_failed();
      if (!request) {
        if (std::holds_alternative<CloseQuietly>(request.error())) co_return;
        out_.error(fmt::format("protocol error: {}", std::get<std::string>(request.error())));
        const bool flushed = co_await flush();
        if (!flushed) warn_write_failed();
        co_return;
      }
      const bool quit = dispatch(*request, *store_, out_);
      if (quit || out_.size() >= kWriteBufferBytes) {
        const bool flushed = co_await flush();
        if (!flushed) co_return warn_write_failed();
      }
      if (quit) co_return;
    }
  }

  void warn_write_failed() const {
    if (cancelled(*write_error_)) return;
    VARNOK_WARN(kLogTarget, "redis_compat: conn {} failed: {}", peer_, write_error_->message());
  }

  // Sends what has gathered; false (with write_error_ set) when the write failed.
  Task<bool> flush() {
    if (out_.empty()) co_return true;
    const auto buffers = out_.buffers();
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kAwait);
    out_.clear();
    if (ec) write_error_ = ec;
    co_return !ec;
  }

  // Before the connection waits for input, every earlier reply goes out: a client may wait for its
  // answers before it sends the rest of a request.
  Task<std::expected<void, ReadFailure>> before_wait() {
    const bool flushed = co_await flush();
    if (!flushed) co_return std::unexpected(ReadFailure(std::string("write failed")));
    co_return std::expected<void, ReadFailure>{};
  }

  // Reads more input behind what is buffered. False at the end of the stream.
  Task<std::expected<bool, ReadFailure>> fill() {
    auto ready = co_await before_wait();
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    if (head_ == tail_) head_ = tail_ = 0;
    if (tail_ == in_.size()) {
      if (head_ > 0) {
        std::memmove(in_.data(), in_.data() + head_, tail_ - head_);
        tail_ -= head_;
        head_ = 0;
      } else {
        in_.resize(in_.size() * 2);
      }
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.data() + tail_, in_.size() - tail_), kAwait);
    if (ec == asio::error::eof) co_return false;
    if (ec) co_return std::unexpected(read_failure(ec));
    tail_ += n;
    co_return true;
  }

  // One line without its CR LF; the view is valid until the next read.
  Task<std::expected<std::string_view, ReadFailure>> read_line() {
    std::size_t scanned = 0;  // bytes after head_ known to hold no LF
    for (;;) {
      const char* start = in_.data() + head_;
      if (const auto* lf = static_cast<const char*>(std::memchr(start + scanned, '\n', tail_ - head_ - scanned))) {
        std::string_view line(start, static_cast<std::size_t>(lf - start) + 1);
        head_ += line.size();
        if (line.size() < 2 || line[line.size() - 2] != '\r') co_return std::unexpected(missing_crlf());
        line.remove_suffix(2);
        if (line.size() > limits_.max_line_bytes) co_return std::unexpected(line_too_long());
        co_return line;
      }
      scanned = tail_ - head_;
      if (scanned > limits_.max_line_bytes + 1) co_return std::unexpected(line_too_long());
      auto more = co_await fill();
      if (!more) co_return std::unexpected(std::move(more.error()));
      if (!*more) co_return std::unexpected(ReadFailure(std::string(tail_ == head_ ? "eof" : "missing CRLF")));
    }
  }

  // Exactly `len` bytes and the CR LF behind them; memory grows as the bytes arrive.
  Task<std::expected<Bytes, ReadFailure>> read_bulk(std::size_t len) {
    BytesMut value(std::min(len, kBulkFirstReserve));
    const std::size_t buffered = std::min(len, tail_ - head_);
    value.append(std::span(reinterpret_cast<const std::byte*>(in_.data() + head_), buffered));
    head_ += buffered;
    if (value.size() < len) {
      auto ready = co_await before_wait();
      if (!ready) co_return std::unexpected(std::move(ready.error()));
    }
    while (value.size() < len) {
      const std::size_t have = value.size();
      const std::size_t chunk = std::min(len - have, std::max(have, kReadBufferBytes));
      value.resize(have + chunk);
      auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(value.data() + have, chunk), kAwait);
      if (ec == asio::error::eof) co_return std::unexpected(ReadFailure(std::string("early eof")));
      if (ec) co_return std::unexpected(read_failure(ec));
    }
    while (tail_ - head_ < 2) {
      auto more = co_await fill();
      if (!more) co_return std::unexpected(std::move(more.error()));
      if (!*more) co_return std::unexpected(ReadFailure(std::string("early eof")));
    }
    const bool crlf = in_[head_] == '\r' && in_[head_ + 1] == '\n';
    head_ += 2;
    if (!crlf) co_return std::unexpected(ReadFailure(std::string("bulk missing CRLF")));
    co_return std::move(value).freeze();
  }

  Task<std::expected<Request, ReadFailure>> read_command() {
    auto first = co_await read_line();
    if (!first) co_return std::unexpected(std::move(first.error()));
    std::string_view line = *first;
    if (line.empty()) co_return std::unexpected(ReadFailure(std::string("empty request line")));
    if (line[0] != '*') co_return std::unexpected(ReadFailure(std::string("expected array")));
    line.remove_prefix(1);
    if (!varnok_framework::is_valid_utf8(line)) co_return std::unexpected(ReadFailure(std::string("array len not utf8")));
    const auto count = parse_i64(line);
    if (!count) co_return std::unexpected(ReadFailure(std::string("array len invalid")));
    if (*count < 0) co_return std::unexpected(ReadFailure(CloseQuietly{}));
    if (static_cast<std::uint64_t>(*count) > limits_.max_elements) {
      co_return std::unexpected(ReadFailure(fmt::format("too many elements ({} > {})", *count, limits_.max_elements)));
    }
    Request request;
    request.reserve(std::min<std::size_t>(static_cast<std::size_t>(*count), 64));
    std::size_t request_bytes = 0;
    for (std::int64_t i = 0; i < *count; ++i) {
      auto header = co_await read_line();
      if (!header) co_return std::unexpected(std::move(header.error()));
      std::string_view h = *header;
      if (h.empty()) co_return std::unexpected(ReadFailure(std::string("empty element header")));
      if (h[0] == '+') {
        h.remove_prefix(1);
        if (!fits(request_bytes, h.size())) co_return std::unexpected(request_too_large());
        request.emplace_back(Bytes::copy_from(h));
        continue;
      }
      if (h[0] != '$') co_return std::unexpected(ReadFailure(std::string("unsupported element type")));
      h.remove_prefix(1);
      if (!varnok_framework::is_valid_utf8(h)) co_return std::unexpected(ReadFailure(std::string("bulk len not utf8")));
      const auto len = parse_i64(h);
      if (!len || *len < -1) co_return std::unexpected(ReadFailure(std::string("bulk len invalid")));
      if (*len == -1) {
        request.emplace_back(std::nullopt);
        continue;
      }
      const auto size = static_cast<std::uint64_t>(*len);
      if (size > limits_.max_bulk_bytes) {
        co_return std::unexpected(ReadFailure(fmt::format("bulk too large ({} > {})", size, limits_.max_bulk_bytes)));
      }
      if (!fits(request_bytes, static_cast<std::size_t>(size))) co_return std::unexpected(request_too_large());
      auto bulk = co_await read_bulk(static_cast<std::size_t>(size));
      if (!bulk) co_return std::unexpected(std::move(bulk.error()));
      request.emplace_back(std::move(*bulk));
    }
    co_return request;
  }

  static ReadFailure read_failure(const boost::system::error_code& ec) {
    if (cancelled(ec)) return CloseQuietly{};
    return ec.message();
  }
  bool fits(std::size_t& request_bytes, std::size_t more) const {
    if (more > limits_.max_request_bytes - request_bytes) return false;
    request_bytes += more;
    return true;
  }
  static ReadFailure missing_crlf() { return std::string("missing CRLF"); }
  ReadFailure line_too_long() const { return fmt::format("line too long (> {} bytes)", limits_.max_line_bytes); }
  ReadFailure request_too_large() const {
    return fmt::format("request too large (> {} bytes)", limits_.max_request_bytes);
  }

  tcp::socket socket_;
  std::string peer_;
  std::shared_ptr<Store> store_;
  RedisCompatLimits limits_;
  std::vector<char> in_;
  std::size_t head_ = 0;  // first unread byte
  std::size_t tail_ = 0;  // end of the bytes read
  Replies out_;
  std::optional<boost::system::error_code> write_error_;
};

Task<void> handle_conn(tcp::socket socket, std::string peer, std::shared_ptr<Store> store, RedisCompatLimits limits,
                       varnok_framework::ShutdownWaiter waiter) {
  Connection conn(std::move(socket), std::move(peer), std::move(store), limits);
  co_await (conn.serve() || waiter.wait());
}

Task<void> accept_loop(View view, int fd, tcp protocol, std::shared_ptr<Store> store, RedisCompatLimits limits) {
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  acceptor.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    VARNOK_ERROR(kLogTarget, "redis_compat: from_std failed: {}", ec.message());
    co_return;
  }
  const auto waiter = view.register_shutdown_waiter();
  for (;;) {
    auto next = co_await (waiter.wait() || acceptor.async_accept(kAwait));
    if (next.index() == 0) co_return;
    auto [error, socket] = std::get<1>(std::move(next));
    if (error) {
      VARNOK_WARN(kLogTarget, "redis_compat: accept failed: {}", error.message());
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto remote = socket.remote_endpoint(ignored);
    std::string peer = peer_text(remote);
    const std::string name = fmt::format("redis_compat_conn_{}", peer);
    view.spawn(name, handle_conn(std::move(socket), std::move(peer), store, limits, view.register_shutdown_waiter()));
  }
}

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::expected<std::uint16_t, std::error_code> start_redis_compat_server(
    std::shared_ptr<varnok_davad::cluster::ClusterManagerViewTrait> framework, const std::string& ip, std::uint16_t port,
    RedisCompatLimits limits) {
  boost::system::error_code parse_error;
  const auto address = asio::ip::make_address(ip, parse_error);
  if (parse_error) return std::unexpected(std::error_code(parse_error));
  const tcp::endpoint endpoint(address, port);

  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_os_error());
  const auto fail = [fd] {
    const auto error = last_os_error();
    ::close(fd);
    return std::unexpected(error);
  };
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail();
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) return fail();
  if (::listen(fd, 128) != 0) return fail();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
  tcp::endpoint bound;
  socklen_t bound_len = static_cast<socklen_t>(bound.capacity());
  if (::getsockname(fd, bound.data(), &bound_len) != 0) return fail();
  bound.resize(bound_len);

  const auto view = View::create(framework);
  view.spawn("redis_compat_server", accept_loop(view, fd, endpoint.protocol(), std::make_shared<Store>(), limits));
  VARNOK_INFO(kLogTarget, "redis_compat RESP2 server started at {} (a map of its own in process memory, not the KV store)",
              peer_text(bound));
  return bound.port();
}

}  // namespace varnok_kv::redis_compat
