// The TCP-thread transport between two processes on loopback (event-driven reactors, or with
// --busy-poll the transport's default mode, which spins while traffic is recent), beside a
// plain blocking TCP echo pair: round trips per second (one message unanswered at a time) for 64 B,
// 64 KiB, 1 MiB and 64 MiB messages, and bulk throughput (up to kWindow messages unanswered) for the
// three larger sizes, reported as ratios ours / baseline. Both far ends echo every message whole, so the throughput is
// the payload each way per second. The process forks the baseline's echo server before any thread
// starts; the transport's far end is the two-process tests' peer program in raw echo mode.
//
//   tcp_bench [--busy-poll] [--quick]   (--quick: an eighth of the work, for a smoke run)
//   tcp_bench [--busy-poll] --only ours|base <n>   (n 64 B round trips over one link only, for
//                                     counting what one costs with perf stat or strace; the other
//                                     link stays idle)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_links.h"
#include "testing/temp_dir.h"

namespace {

using varnok_framework::Bytes;
using Clock = std::chrono::steady_clock;

constexpr size_t kWindow = 4;
// Any single wait longer than this means the run is broken; it ends the benchmark.

// ---- the baseline: length-prefixed frames over one blocking socket, echoed whole ----

bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_frame(int fd, const void* body, uint64_t len) {
  iovec iov[2] = {{&len, sizeof(len)}, {const_cast<void*>(body), len}};
  size_t left = sizeof(len) + len;
  int first = 0;
  while (left > 0) {
    const ssize_t w = ::writev(fd, iov + first, 2 - first);
    if (w <= 0) return false;
    left -= static_cast<size_t>(w);
    for (size_t done = static_cast<size_t>(w); done > 0;) {
      const size_t step = std::min(done, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
      iov[first].iov_len -= step;
      done -= step;
      if (iov[first].iov_len == 0 && first < 1) ++first;
    }
  }
  return true;
}

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

[[noreturn]] void baseline_echo_server(int listen_fd) {
  const int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) std::_Exit(2);
  set_nodelay(fd);
  std::vector<char> buf;
  uint64_t len = 0;
  while (read_all(fd, &len, sizeof(len))) {
    buf.resize(len);
    if (!read_all(fd, buf.data(), len) || !write_frame(fd, buf.data(), len)) break;
  }
  std::_Exit(0);
}

class BaselineLink {
 public:
  explicit BaselineLink(int fd) : fd_(fd) {}
  ~BaselineLink() { ::close(fd_); }
  bool send(const Bytes& body) { return write_frame(fd_, body.data(), body.size()); }
  std::optional<size_t> recv() {
    uint64_t len = 0;
    if (!read_all(fd_, &len, sizeof(len))) return std::nullopt;
    if (len > buf_.size()) buf_.resize(len);
    if (!read_all(fd_, buf_.data(), len)) return std::nullopt;
    return len;
  }

 private:
  int fd_;
  std::vector<char> buf_;
};

// ---- measurement, the same for both links ----

struct Result {
  double round_trips_per_s = 0;
  double bytes_per_s = 0;
};

template <class Link>
bool expect_echo(Link& link, size_t size) {
  const auto got = link.recv();
  if (got == size) return true;
  std::fprintf(stderr, "tcp_bench: %s\n",
               got ? fmt::format("echo of {} bytes came back with {}", size, *got).c_str()
                   : "echo lost or late");
  return false;
}

template <class Link>
std::optional<double> round_trips_per_s(Link& link, const Bytes& body, size_t n) {
  return varnok_bench::round_trips_per_s(
      n, body, [&](const Bytes& b) { return link.send(b); }, [&] { return expect_echo(link, body.size()); });
}

template <class Link>
std::optional<double> bulk_bytes_per_s(Link& link, const Bytes& body, size_t n) {
  return varnok_bench::windowed_bytes_per_s(
      n, kWindow, body, [&](const Bytes& b) { return link.send(b); }, [&] { return expect_echo(link, body.size()); });
}

struct Case {
  size_t size;
  size_t round_trips;
  size_t bulk_messages;  // 0: round trips only
};

template <class Link>
std::optional<Result> measure(Link& link, const Case& c, size_t divisor) {
  const Bytes body = varnok_bench::pattern(c.size);
  // Warms the path (buffers, lanes, page faults) before the clock runs.
  if (!round_trips_per_s(link, body, 2)) return std::nullopt;
  auto rt = round_trips_per_s(link, body, std::max<size_t>(2, c.round_trips / divisor));
  if (!rt) return std::nullopt;
  if (c.bulk_messages == 0) return Result{*rt, 0};
  auto bulk = bulk_bytes_per_s(link, body, std::max<size_t>(kWindow, c.bulk_messages / divisor));
  if (!bulk) return std::nullopt;
  return Result{*rt, *bulk};
}

std::string size_text(size_t size) {
  if (size >= (size_t{1} << 20)) return fmt::format("{} MiB", size >> 20);
  if (size >= (size_t{1} << 10)) return fmt::format("{} KiB", size >> 10);
  return fmt::format("{} B", size);
}

double ratio(double ours, double base) { return base > 0 ? ours / base : 0; }

int fail(std::string_view what) {
  std::fprintf(stderr, "tcp_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

int run(BaselineLink& base, size_t divisor, bool busy_poll) {
  // About 1 GiB each way per bulk case; round trips sized to take about a second each.
  const std::vector<Case> cases = {
      {64, 20000, 0},
      {size_t{64} << 10, 5000, 16384},
      {size_t{1} << 20, 500, 1024},
      {size_t{64} << 20, 16, 16},
  };

  varnok_testing::TempDir dir("tcp-bench");
  auto started = varnok_bench::TcpTransportEcho::start(TCP_TRANSPORT_PEER_BIN, dir.path(), busy_poll);
  if (!started) return fail(started.error());
  auto& ours = **started;

  int rc = 0;
  {
    std::printf("two processes on loopback; reactors %s; round trips: one message unanswered; bulk: %zu\n"
                "unanswered, echoed whole, GiB/s of payload each way. ratio = ours / blocking TCP echo\n\n",
                busy_poll ? "busy-polling (the default)" : "event-driven", kWindow);
    std::printf("%-8s | %10s %10s %6s | %10s %10s %6s\n", "size", "ours rt/s", "base rt/s", "ratio", "ours GiB/s",
                "base GiB/s", "ratio");
    std::printf("%s\n", std::string(74, '-').c_str());
    for (const Case& c : cases) {
      const auto o = measure(ours, c, divisor);
      const auto b = o ? measure(base, c, divisor) : std::nullopt;
      if (!o || !b) {
        rc = fail(fmt::format("{} messages: run broken off", size_text(c.size)));
        break;
      }
      constexpr double kGiB = double(size_t{1} << 30);
      const std::string bulk =
          c.bulk_messages == 0 ? fmt::format("{:>10} {:>10} {:>6}", "-", "-", "-")
                               : fmt::format("{:10.2f} {:10.2f} {:6.2f}", o->bytes_per_s / kGiB, b->bytes_per_s / kGiB,
                                             ratio(o->bytes_per_s, b->bytes_per_s));
      std::printf("%-8s | %10.0f %10.0f %6.2f | %s\n", size_text(c.size).c_str(), o->round_trips_per_s,
                  b->round_trips_per_s, ratio(o->round_trips_per_s, b->round_trips_per_s), bulk.c_str());
      std::fflush(stdout);
    }
  }
  return rc;
}

// One link's 64 B round trips alone.
int run_only(BaselineLink& base, bool ours_link, size_t n, bool busy_poll) {
  const Bytes body = varnok_bench::pattern(64);
  std::optional<double> rt;
  if (ours_link) {
    varnok_testing::TempDir dir("tcp-bench");
    auto started = varnok_bench::TcpTransportEcho::start(TCP_TRANSPORT_PEER_BIN, dir.path(), busy_poll);
    if (!started) return fail(started.error());
    rt = round_trips_per_s(**started, body, n);
  } else {
    rt = round_trips_per_s(base, body, n);
  }
  if (!rt) return fail("run broken off");
  std::printf("%s 64 B: %.0f rt/s\n", ours_link ? "ours" : "base", *rt);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool busy_poll = !args.empty() && args.front() == "--busy-poll";
  if (busy_poll) args.erase(args.begin());
  const std::string_view mode = args.empty() ? "" : args[0];
  const size_t divisor = mode == "--quick" ? 8 : 1;
  const bool only = mode == "--only" && args.size() == 3 && (args[1] == "ours" || args[1] == "base") &&
                    !args[2].empty() && args[2].find_first_not_of("0123456789") == std::string_view::npos;
  if ((!only && args.size() > 1) || (mode != "" && mode != "--quick" && !only)) {
    return fail("usage: tcp_bench [--busy-poll] [--quick | --only ours|base <n>]");
  }

  // The baseline's far end is forked before any thread exists.
  const int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof(addr);
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd, 1) != 0 || ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    return fail("baseline listener");
  }
  const pid_t child = ::fork();
  if (child < 0) return fail("fork");
  if (child == 0) baseline_echo_server(listen_fd);
  ::close(listen_fd);

  int rc = 1;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    set_nodelay(fd);
    BaselineLink base(fd);  // closing it ends the echo server
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::kill(child, SIGKILL);
      fail("baseline connect");
    } else {
      rc = only ? run_only(base, args[1] == "ours", std::stoul(std::string(args[2])), busy_poll)
                : run(base, divisor, busy_poll);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return rc;
}
