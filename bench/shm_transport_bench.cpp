// Shared-memory peer transport between two processes, beside plain TCP over loopback on the same
// host and beside a memcpy of the same bytes (the physical limit): request/response round trips
// per second and bulk throughput for 64 KiB, 1 MiB and 64 MiB messages, reported as ratios.
// The process forks itself before any thread starts; the child answers every message (shared
// memory and TCP) with at most 64 bytes, so bulk runs measure one direction.
#include "communication_core/p2p/transport_shm/tests/shm_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

using namespace communication_core::p2p::shm::testing;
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

template <class Send, class Recv>
double round_trips_per_s(size_t n, Send&& send, Recv&& recv) {
  auto body = pattern_bytes(kSmall, 1);
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    if (!send(body) || !recv()) return 0;
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Bytes per second with up to kWindow messages unanswered.
template <class Send, class Recv>
double bulk_bytes_per_s(size_t size, size_t n, Send&& send, Recv&& recv) {
  auto body = pattern_bytes(size, 2);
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

int main() {
  std::string root = "/dev/shm/varnok-bench-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) return 1;
  int listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof(addr);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd, 1) != 0 ||
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)
    return 1;
  int lifeline[2];
  if (::pipe(lifeline) != 0) return 1;

  pid_t child = ::fork();
  if (child == 0) {
    ::close(lifeline[1]);
    std::thread tcp(tcp_echo_server, listen_fd);
    {
      Endpoint b(make_member("bench-b", 2, root), "bench");
      b.members->set(make_member("bench-a", 1, root));
      if (!b.start()) std::_Exit(2);
      b.sink->echo_to = b.handle;
      b.sink->echo_max = kSmall;
      b.keep_connected("bench-a");
      char c;
      (void)::read(lifeline[0], &c, 1);  // the parent is done
    }
    ::shutdown(listen_fd, SHUT_RDWR);
    tcp.detach();
    std::_Exit(0);
  }
  ::close(lifeline[0]);
  ::close(listen_fd);

  {
    Endpoint a(make_member("bench-a", 1, root), "bench");
    a.members->set(make_member("bench-b", 2, root));
    if (!a.start()) return 1;
    a.keep_connected("bench-b");
    if (!a.wait_connected("bench-b", std::chrono::seconds(20))) return 1;
    // The peer answers once it is connected back.
    while (true) {
      if (!a.send("bench-b", pattern_bytes(8, 0))) return 1;
      if (a.sink->next(std::chrono::milliseconds(100))) break;
    }
    while (a.sink->next(std::chrono::milliseconds(200))) {
    }

    TcpClient tcp;
    tcp.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(tcp.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(tcp.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;

    auto shm_send = [&](const varnok_framework::Bytes& body) {
      return a.send("bench-b", body).has_value();
    };
    auto shm_recv = [&] { return a.sink->next(std::chrono::seconds(30)).has_value(); };
    auto tcp_send = [&](const varnok_framework::Bytes& body) { return tcp.send(body); };
    auto tcp_recv = [&] { return tcp.recv(); };

    const size_t rtts = 20000;
    double shm_rtt = round_trips_per_s(rtts, shm_send, shm_recv);
    double tcp_rtt = round_trips_per_s(rtts, tcp_send, tcp_recv);
    std::printf("round trips of %zu B: shm %.0f/s, tcp %.0f/s, shm/tcp %.2f\n", kSmall, shm_rtt,
                tcp_rtt, tcp_rtt > 0 ? shm_rtt / tcp_rtt : 0.0);
    std::printf("%-8s %12s %12s %12s %10s %10s\n", "size", "shm GB/s", "tcp GB/s", "memcpy GB/s",
                "shm/tcp", "shm/memcpy");
    for (size_t size : {size_t{64} << 10, size_t{1} << 20, size_t{64} << 20}) {
      size_t n = std::max<size_t>(16, (size_t{2} << 30) / size);
      double shm = bulk_bytes_per_s(size, n, shm_send, shm_recv) / 1e9;
      double tcpv = bulk_bytes_per_s(size, n, tcp_send, tcp_recv) / 1e9;
      double mem = memcpy_bytes_per_s(size, n) / 1e9;
      std::printf("%-8s %12.2f %12.2f %12.2f %10.2f %10.2f\n",
                  size >= (1u << 20) ? (std::to_string(size >> 20) + "MiB").c_str()
                                     : (std::to_string(size >> 10) + "KiB").c_str(),
                  shm, tcpv, mem, tcpv > 0 ? shm / tcpv : 0.0, mem > 0 ? shm / mem : 0.0);
    }
    ::close(tcp.fd);
  }
  ::close(lifeline[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::filesystem::remove_all(root);
  return 0;
}
