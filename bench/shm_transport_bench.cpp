// Shared-memory peer transport between two processes, beside plain TCP over loopback on the same
// host, beside a futex ping-pong pair (the cheapest wake-up between two processes) and beside a
// memcpy of the same bytes (the physical limit): request/response round trips per second and bulk
// throughput for 64 KiB, 1 MiB and 64 MiB messages, reported as ratios.
// The process forks itself before any thread starts; the child answers every message (shared
// memory, TCP and futex) with at most 64 bytes, so bulk runs measure one direction.
#include <arpa/inet.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_links.h"

using varnok_bench::pattern;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kSmall = 64;
constexpr size_t kWindow = 8;

bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = ::write(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// ---- the futex ping-pong pair: a request and a response word in a shared mapping, each side
// sleeping in FUTEX_WAIT until the other bumps its word, the payload copied both ways ----

struct FutexPair {
  std::atomic<uint32_t> request{0};
  std::atomic<uint32_t> response{0};
  std::atomic<bool> stop{false};
  std::byte request_body[kSmall];
  std::byte response_body[kSmall];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

FutexPair* futex_pair = nullptr;  // mapped shared before the fork

void futex_wait(std::atomic<uint32_t>& word, uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, seen, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

void futex_echo_server() {
  FutexPair& f = *futex_pair;
  uint32_t seen = 0;
  while (!f.stop.load()) {
    const uint32_t now = f.request.load(std::memory_order_acquire);
    if (now == seen) {
      futex_wait(f.request, seen);
      continue;
    }
    seen = now;
    std::memcpy(f.response_body, f.request_body, kSmall);
    f.response.store(now, std::memory_order_release);
    futex_wake(f.response);
  }
}

struct FutexClient {
  uint32_t seq = 0;
  std::byte reply[kSmall];
  bool send(const varnok_framework::Bytes& body) {
    std::memcpy(futex_pair->request_body, body.data(), std::min(body.size(), kSmall));
    futex_pair->request.store(++seq, std::memory_order_release);
    futex_wake(futex_pair->request);
    return true;
  }
  bool recv() {
    for (;;) {
      const uint32_t now = futex_pair->response.load(std::memory_order_acquire);
      if (now == seq) break;
      futex_wait(futex_pair->response, now);
    }
    std::memcpy(reply, futex_pair->response_body, kSmall);
    return true;
  }
};

// Length-prefixed frames; every frame is answered with at most kSmall bytes of it.
void tcp_echo_server(int listen_fd) {
  int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::vector<char> buf;
  uint64_t len = 0;
  while (read_all(fd, &len, sizeof(len))) {
    buf.resize(len);
    if (!read_all(fd, buf.data(), len)) break;
    uint64_t reply = std::min<uint64_t>(len, kSmall);
    if (!write_all(fd, &reply, sizeof(reply)) || !write_all(fd, buf.data(), reply)) break;
  }
  ::close(fd);
}

struct TcpClient {
  int fd = -1;
  std::vector<char> reply = std::vector<char>(kSmall);
  bool send(const varnok_framework::Bytes& body) {
    uint64_t len = body.size();
    return write_all(fd, &len, sizeof(len)) && write_all(fd, body.data(), body.size());
  }
  bool recv() {
    uint64_t len = 0;
    return read_all(fd, &len, sizeof(len)) && len <= kSmall && read_all(fd, reply.data(), len);
  }
};

// Bytes per second with up to kWindow messages unanswered, after one window that is not timed:
// like the memcpy baseline's buffers, both ends' buffers are in use already when timing starts.
template <class Send, class Recv>
double bulk_bytes_per_s(size_t size, size_t n, Send&& send, Recv&& recv) {
  auto body = pattern(size);
  for (size_t i = 0; i < kWindow; ++i)
    if (!send(body)) return 0;
  for (size_t i = 0; i < kWindow; ++i)
    if (!recv()) return 0;
  size_t outstanding = 0;
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    if (outstanding == kWindow) {
      if (!recv()) return 0;
      --outstanding;
    }
    if (!send(body)) return 0;
    ++outstanding;
  }
  for (; outstanding > 0; --outstanding)
    if (!recv()) return 0;
  return double(size) * n / std::chrono::duration<double>(Clock::now() - t0).count();
}

double memcpy_bytes_per_s(size_t size, size_t n) {
  std::vector<std::byte> src(size, std::byte{1}), dst(size);
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(dst.data(), src.data(), size);
    asm volatile("" : : "r"(dst.data()) : "memory");
  }
  return double(size) * n / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

// Optional argument: "rtt" (shared-memory round trips only) or a bulk size in MiB (shared-memory
// bulk of that size only), to count what one kind of message costs with perf stat.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof(addr);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd, 1) != 0 ||
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)
    return 1;
  void* shared = ::mmap(nullptr, sizeof(FutexPair), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  futex_pair = new (shared) FutexPair;
  // The child answers shared memory and, on threads of its own, TCP and the futex pair.
  auto started = varnok_bench::ShmTransportEcho::start(kSmall, [](int fd) {
    std::thread(futex_echo_server).detach();
    tcp_echo_server(fd);
  }, listen_fd);
  ::close(listen_fd);
  if (!started) {
    std::fprintf(stderr, "shm_transport_bench: %s\n", started.error().c_str());
    return 1;
  }
  auto& shm = **started;

  TcpClient tcp;
  tcp.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(tcp.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (::connect(tcp.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;

  auto shm_send = [&](const varnok_framework::Bytes& body) { return shm.send(body); };
  auto shm_recv = [&] { return shm.recv().has_value(); };
  auto tcp_send = [&](const varnok_framework::Bytes& body) { return tcp.send(body); };
  auto tcp_recv = [&] { return tcp.recv(); };

  FutexClient futex;
  auto futex_send = [&](const varnok_framework::Bytes& body) { return futex.send(body); };
  auto futex_recv = [&] { return futex.recv(); };

  const size_t rtts = 20000;
  const auto small = pattern(kSmall);
  if (only == "rtt") {
    double r = varnok_bench::round_trips_per_s(rtts, small, shm_send, shm_recv).value_or(0);
    std::printf("%zu shm round trips of %zu B: %.0f/s\n", rtts, kSmall, r);
    return 0;
  }
  if (!only.empty()) {
    const size_t mib = std::strtoul(only.c_str(), nullptr, 10);
    if (mib == 0 || mib > 1024) {
      std::fprintf(stderr, "usage: shm_transport_bench [rtt | bulk size in MiB, 1..1024]\n");
      return 2;
    }
    const size_t size = mib << 20;
    const size_t n = std::max<size_t>(16, (size_t{2} << 30) / size);
    double v = bulk_bytes_per_s(size, n, shm_send, shm_recv) / 1e9;
    std::printf("%zu shm messages of %zu MiB: %.2f GB/s\n", n, size >> 20, v);
    return 0;
  }
  double shm_rtt = varnok_bench::round_trips_per_s(rtts, small, shm_send, shm_recv).value_or(0);
  double tcp_rtt = varnok_bench::round_trips_per_s(rtts, small, tcp_send, tcp_recv).value_or(0);
  double futex_rtt = varnok_bench::round_trips_per_s(rtts, small, futex_send, futex_recv).value_or(0);
  futex_pair->stop.store(true);
  futex_send(small);  // wakes the child's futex thread so that it sees the stop
  std::printf("round trips of %zu B: shm %.0f/s, tcp %.0f/s, futex pair %.0f/s; shm/tcp %.2f, shm/futex %.2f\n",
              kSmall, shm_rtt, tcp_rtt, futex_rtt, tcp_rtt > 0 ? shm_rtt / tcp_rtt : 0.0,
              futex_rtt > 0 ? shm_rtt / futex_rtt : 0.0);
  std::printf("%-8s %12s %12s %12s %10s %10s\n", "size", "shm GB/s", "tcp GB/s", "memcpy GB/s", "shm/tcp",
              "shm/memcpy");
  for (size_t size : {size_t{64} << 10, size_t{1} << 20, size_t{64} << 20}) {
    size_t n = std::max<size_t>(16, (size_t{2} << 30) / size);
    double shmv = bulk_bytes_per_s(size, n, shm_send, shm_recv) / 1e9;
    double tcpv = bulk_bytes_per_s(size, n, tcp_send, tcp_recv) / 1e9;
    double mem = memcpy_bytes_per_s(size, n) / 1e9;
    std::printf("%-8s %12.2f %12.2f %12.2f %10.2f %10.2f\n",
                size >= (1u << 20) ? (std::to_string(size >> 20) + "MiB").c_str()
                                   : (std::to_string(size >> 10) + "KiB").c_str(),
                shmv, tcpv, mem, tcpv > 0 ? shmv / tcpv : 0.0, mem > 0 ? shmv / mem : 0.0);
  }
  ::close(tcp.fd);
  return 0;
}
