// The raw-memory transfer RPC between two owner processes on loopback (this process and the owner
// processes' test peer), beside the TCP transport's own bulk throughput measured in the same run.
// For 64 KiB, 1 MiB, 16 MiB and 64 MiB: GiB/s of payload with 4 calls unanswered, writing from this
// owner's segment into the peer's and reading the peer's segment into this one's, and the ratio of
// each to the transport's windowed echo of the same size (payload each way, the TCP transport's
// two-process test peer at the far end). Both segments live in /dev/shm; a bare master member lets
// the owners join.
//
//   kv_raw_mem_bench [--quick]   (--quick: an eighth of the work, for a smoke run)
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_links.h"
#include "testing/etcd_server.h"
#include "testing/poll.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_kv/client_seg_pool/tests/owner_node.h"
#include "varnok_kv/client_transfer_engine/p2p_transfer_rpc.h"

namespace {

namespace cr = varnok_davad_contract::closed_runtime;
namespace te = varnok_kv::client_transfer_engine;
using namespace std::chrono_literals;
using varnok_framework::Bytes;
using varnok_framework::Task;
using varnok_testing::ChildProcess;
using varnok_testing::eventually;
using varnok_testing::read_file;

constexpr std::size_t kWindow = 4;
constexpr std::uint64_t kSegment = std::uint64_t{128} << 20;
constexpr double kGiB = double(std::size_t{1} << 30);

struct Case {
  std::size_t size;
  std::size_t calls;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "kv_raw_mem_bench: %s\n", what.c_str());
  return 1;
}

std::string size_text(std::size_t size) {
  return size >= (std::size_t{1} << 20) ? fmt::format("{} MiB", size >> 20) : fmt::format("{} KiB", size >> 10);
}

// One of the window's lanes: `count` calls one after another; false on the first failure.
Task<bool> lane(std::function<Task<bool>()> call, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto calling = call();
    const bool ok = co_await std::move(calling);
    if (!ok) co_return false;
  }
  co_return true;
}

// Payload bytes per second of `calls` calls of `size` bytes, `kWindow` at a time.
std::optional<double> windowed_calls(varnok_framework::Runtime& rt, std::size_t calls, std::size_t size,
                                     const std::function<Task<bool>()>& call) {
  const std::size_t per_lane = std::max<std::size_t>(1, calls / kWindow);
  const auto t0 = varnok_bench::BenchClock::now();
  std::vector<varnok_framework::JoinHandle<bool>> lanes;
  for (std::size_t i = 0; i < kWindow; ++i) lanes.push_back(rt.spawn(lane(call, per_lane)));
  bool ok = true;
  for (auto& l : lanes) ok = l.join().value_or(false) && ok;
  if (!ok) return std::nullopt;
  const double seconds = std::chrono::duration<double>(varnok_bench::BenchClock::now() - t0).count();
  return double(size) * per_lane * kWindow / seconds;
}

class Run {
 public:
  int start(const varnok_testing::TempDir& dir) {
    etcd_ = varnok_testing::EtcdServer::start();
    const std::string cluster = fmt::format("raw-mem-bench-{}", ::getpid());
    master_ = ChildProcess::spawn({DAVAD_PEER_BIN, etcd_->endpoint(), cluster, "master-m", "3901", "3902"}, {},
                                  (dir.path() / "master.log").string());
    if (!eventually([&] { return read_file(dir.path() / "master.log").find("ready") != std::string::npos; }, 60s)) {
      return fail("master not ready: " + read_file(dir.path() / "master.log"));
    }
    peer_log_ = (dir.path() / "owner-b.log").string();
    peer_ = ChildProcess::spawn({KV_OWNER_PEER_BIN, etcd_->endpoint(), cluster, "owner-b", (dir.path() / "b").string(),
                                 std::to_string(kSegment), (dir.path() / "go").string()},
                                {}, peer_log_);
    rt_ = varnok_framework::Runtime::create({.name = "raw-mem-bench", .worker_threads = 2});
    auto started = varnok_kv_testing::OwnerNode::start(rt_, etcd_->endpoint(), cluster, "owner-a", dir.path() / "a",
                                                       kSegment, 1);
    if (!started) return fail(started.error());
    owner_ = std::move(*started);
    if (!eventually([&] { return read_file(peer_log_).find("ready ") != std::string::npos; }, 60s)) {
      return fail("owner-b not ready: " + read_file(peer_log_));
    }
    const std::string text = read_file(peer_log_);
    unsigned long long rw = 0;
    if (std::sscanf(text.c_str() + text.find("ready "), "ready rw=%llu", &rw) != 1) return fail("owner-b: " + text);
    peer_rw_ = rw;
    auto& p2p = *owner_->node().module();
    if (!eventually([&] { return p2p.peek_p2p_link_state("owner-b") == cr::TransferLinkP2pState::Direct; }, 60s)) {
      return fail("owner-b never became reachable");
    }
    return 0;
  }

  // Writes of `size` bytes lent from this owner's segment into the peer's.
  std::optional<double> writes(std::size_t size, std::size_t calls) {
    auto p2p = owner_->node().module();
    const std::uint64_t source = owner_->rw_base();
    const std::uint64_t target = peer_rw_;
    return windowed_calls(*rt_, calls, size, [p2p, source, target, size]() -> Task<bool> {
      return write_once(p2p, source, target, size);
    });
  }
  // Reads of `size` bytes of the peer's segment, copied into this owner's.
  std::optional<double> reads(std::size_t size, std::size_t calls) {
    auto p2p = owner_->node().module();
    const std::uint64_t source = peer_rw_;
    const std::uint64_t target = owner_->rw_base();
    return windowed_calls(*rt_, calls, size, [p2p, source, target, size]() -> Task<bool> {
      return read_once(p2p, source, target, size);
    });
  }

  int stop() {
    int rc = 0;
    if (owner_) {
      if (auto stopped = owner_->stop(); !stopped) rc = fail(stopped.error());
      owner_.reset();
    }
    peer_.stop();
    master_.stop();
    return rc;
  }

 private:
  static Task<bool> write_once(std::shared_ptr<varnok_davad::p2p::P2pModule> p2p, std::uint64_t source,
                               std::uint64_t target, std::size_t size) {
    auto writing = te::call_raw_mem_write(*p2p, "owner-b", target, size,
                                          Bytes::wrap_foreign(reinterpret_cast<const void*>(source), size, [] {}));
    auto written = co_await std::move(writing);
    if (!written) std::fprintf(stderr, "write: %s\n", written.error().display().c_str());
    co_return written.has_value();
  }
  static Task<bool> read_once(std::shared_ptr<varnok_davad::p2p::P2pModule> p2p, std::uint64_t source,
                              std::uint64_t target, std::size_t size) {
    auto reading = te::call_raw_mem_read(*p2p, "owner-b", source, size);
    auto read = co_await std::move(reading);
    if (!read || read->size() != size) {
      std::fprintf(stderr, "read: %s\n", read ? "short answer" : read.error().display().c_str());
      co_return false;
    }
    std::memcpy(reinterpret_cast<void*>(target), read->data(), size);
    co_return true;
  }

  std::unique_ptr<varnok_testing::EtcdServer> etcd_;
  ChildProcess master_;
  ChildProcess peer_;
  std::string peer_log_;
  std::shared_ptr<varnok_framework::Runtime> rt_;
  std::unique_ptr<varnok_kv_testing::OwnerNode> owner_;
  std::uint64_t peer_rw_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t divisor = argc > 1 && std::string_view(argv[1]) == "--quick" ? 8 : 1;
  // About 1 GiB of payload per direction and size.
  const std::vector<Case> cases = {
      {std::size_t{64} << 10, 16384},
      {std::size_t{1} << 20, 1024},
      {std::size_t{16} << 20, 64},
      {std::size_t{64} << 20, 16},
  };

  varnok_testing::TempDir dir("/dev/shm/varnok-raw-mem-bench");
  auto tcp = varnok_bench::TcpTransportEcho::start(TCP_TRANSPORT_PEER_BIN, dir.path());
  if (!tcp) return fail(tcp.error());
  Run run;
  if (const int rc = run.start(dir); rc != 0) {
    run.stop();
    return rc;
  }

  std::printf("two owner processes on loopback (TCP), %zu calls unanswered, GiB/s of payload;\n"
              "tcp: the TCP transport's windowed echo of the same size, payload each way\n\n",
              kWindow);
  std::printf("%-8s | %10s %10s %10s | %11s %10s\n", "size", "write", "read", "tcp", "write/tcp", "read/tcp");
  std::printf("%s\n", std::string(72, '-').c_str());
  int rc = 0;
  for (const Case& c : cases) {
    const std::size_t calls = std::max(kWindow, c.calls / divisor);
    const Bytes body = varnok_bench::pattern(c.size);
    auto& link = **tcp;
    auto echo = [&] { return link.recv() == c.size; };
    auto send = [&](const Bytes& b) { return link.send(b); };
    // Warms each path (buffers, lanes, page faults) before the clock runs.
    const bool warm = run.writes(c.size, kWindow) && run.reads(c.size, kWindow) &&
                      varnok_bench::windowed_bytes_per_s(kWindow, kWindow, body, send, echo);
    const auto w = warm ? run.writes(c.size, calls) : std::nullopt;
    const auto r = w ? run.reads(c.size, calls) : std::nullopt;
    const auto t = r ? varnok_bench::windowed_bytes_per_s(calls, kWindow, body, send, echo) : std::nullopt;
    if (!t) {
      rc = fail(fmt::format("{}: run broken off", size_text(c.size)));
      break;
    }
    std::printf("%-8s | %10.2f %10.2f %10.2f | %11.2f %10.2f\n", size_text(c.size).c_str(), *w / kGiB, *r / kGiB,
                *t / kGiB, *w / *t, *r / *t);
    std::fflush(stdout);
  }
  const int stopped = run.stop();
  return rc != 0 ? rc : stopped;
}
