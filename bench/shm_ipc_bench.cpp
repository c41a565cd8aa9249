// Shared-memory IPC layer between two processes: request/response round trips and bulk transfer
// (64 KiB, 1 MiB, 64 MiB messages cut into 1 MiB samples, acknowledged by the receiver), beside a
// plain memcpy of the same bytes, the physical limit. Receivers wait in wait sets (no spinning).
#include "communication_core/shm_ipc/tests/test_chunks.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

using namespace shm_ipc_test;

namespace {

template <class T>
T must(IpcResult<T> r) {
  if (!r) {
    std::fprintf(stderr, "shm bench: %s\n", fmt::format("{}", r.error()).c_str());
    std::exit(2);
  }
  return std::move(*r);
}

ServiceName name(const char* n) { return must(ServiceName::create(n)); }

struct Endpoint {
  Node node;
  PubSubService in_data;
  EventService in_event;
  Subscriber sub;
  Listener listener;
  WaitSet ws;
  Reassembler re;
  std::optional<PubSubService> out_data;
  std::optional<EventService> out_event;
  std::optional<Publisher> pub;
  std::optional<Notifier> notifier;

  static std::unique_ptr<Endpoint> open(const Config& config, const char* data, const char* event) {
    auto node = must(Node::create(config));
    auto d = must(node.open_or_create_pubsub(name(data), mailbox_settings()));
    auto e = must(node.open_or_create_event(name(event), mailbox_event_settings()));
    auto sub = must(d.create_subscriber());
    auto listener = must(e.create_listener());
    auto ep = std::unique_ptr<Endpoint>(new Endpoint{std::move(node), std::move(d), std::move(e),
                                                     std::move(sub), std::move(listener), {}, {}, {}, {}, {}, {}});
    must(ep->ws.attach(ep->listener));
    return ep;
  }
  bool connect(const char* data, const char* event) {
    auto d = node.open_pubsub(name(data));
    auto e = node.open_event(name(event));
    if (!d || !e) return false;
    out_data = std::move(*d);
    out_event = std::move(*e);
    pub = must(out_data->create_publisher(sender_settings()));
    notifier = must(out_event->create_notifier());
    return true;
  }
  std::vector<std::byte> recv() {
    auto m = receive_message(sub, listener, ws, re, std::chrono::seconds(60));
    if (!m) std::exit(3);
    return std::move(*m);
  }
  void send(std::uint64_t seq, const std::vector<std::byte>& msg) {
    if (!send_message(*pub, &*notifier, seq, msg)) std::exit(4);
  }
};

// The peer process: echoes messages of up to 64 bytes, acknowledges larger ones with one byte.
[[noreturn]] void run_peer(const Config& config) {
  auto ep = Endpoint::open(config, "b/data/peer", "b/event/peer");
  while (!ep->connect("b/data/main", "b/event/main")) usleep(1000);
  const std::vector<std::byte> ack(1);
  for (std::uint64_t seq = 1;; ++seq) {
    auto msg = ep->recv();
    ep->send(seq, msg.size() <= 64 ? msg : ack);
  }
}

struct Harness {
  std::filesystem::path dir;
  pid_t child = -1;
  std::unique_ptr<Endpoint> ep;
  std::uint64_t seq = 1;

  Harness() {
    std::string tmpl = "/dev/shm/varnok-shm-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::exit(5);
    dir = tmpl;
    auto config = must(Config::with_root((dir / "ipc").string()));
    ep = Endpoint::open(config, "b/data/main", "b/event/main");
    child = ::fork();
    if (child == 0) run_peer(config);
    while (!ep->connect("b/data/peer", "b/event/peer")) usleep(1000);
  }
  ~Harness() {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ep.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void exchange(const std::vector<std::byte>& msg) {
    ep->send(seq++, msg);
    benchmark::DoNotOptimize(ep->recv());
  }
};

Harness& harness() {
  static Harness h;
  return h;
}

void BM_ShmRoundTrip(benchmark::State& state) {
  auto& h = harness();
  std::vector<std::byte> msg(static_cast<size_t>(state.range(0)));
  for (auto _ : state) h.exchange(msg);
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShmRoundTrip)->Arg(8)->Arg(64)->UseRealTime();

void BM_ShmBulk(benchmark::State& state) {
  auto& h = harness();
  auto msg = pattern_bytes(static_cast<size_t>(state.range(0)), 7);
  for (auto _ : state) h.exchange(msg);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ShmBulk)->Arg(64 << 10)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
  auto src = pattern_bytes(static_cast<size_t>(state.range(0)), 7);
  std::vector<std::byte> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(1 << 20)->Arg(64 << 20);

}  // namespace

BENCHMARK_MAIN();
