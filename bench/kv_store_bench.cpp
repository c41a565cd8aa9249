// The KV store's put and get through an owner client in this process, with a KV master and a
// second owner in kv_service processes on loopback (TCP), all started through the real start-ups.
//
// Local: put of a value (its bytes copied into this owner's segment between the master's start and
// done) and the get that follows it (asking the master, then reading in place), beside memcpy of
// the same bytes, in GiB/s of value bytes and as ratios to memcpy. Remote: gets of values the other
// owner stored in its segment, each pulled into this owner's segment through the transfer engine's
// peer RPC fallback, one at a time, beside the TCP transport's echo of the same size with one
// message unanswered (payload each way). Sizes 1 KiB to 256 MiB; both segments live in /dev/shm.
// Microseconds per operation are printed beside, for the small sizes.
//
//   kv_store_bench [--quick]   (--quick: an eighth of the work, for a smoke run)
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
#include "varnok_kv/client_kv_api/client_kv_api.h"
#include "varnok_kv/client_kv_api/tests/master_segment_bytes.h"
#include "varnok_kv/startup/client_startup.h"
#include "varnok_kv/startup/tests/kv_configs.h"
#include "varnok_util/log/setup.h"

namespace {

using namespace std::chrono_literals;
using varnok_bench::BenchClock;
using varnok_framework::Bytes;
using varnok_framework::Task;
using varnok_kv::framework::Framework;
using varnok_testing::ChildProcess;
using varnok_testing::eventually;
using Held = std::shared_ptr<const varnok_kv::framework::KvValueHolder>;

constexpr double kGiB = double(std::size_t{1} << 30);
// The master keeps no value larger than a tenth of its owner's segment (see the README), so both
// segments are 3 GiB for the 256 MiB values; /dev/shm backs only the pages written.
constexpr std::string_view kSegment = "3GiB";

struct Case {
  std::size_t size;
  std::size_t local_rounds;
  std::size_t remote_copies;  // values the other owner stores, each got once
};

int fail(const std::string& what) {
  std::fprintf(stderr, "kv_store_bench: %s\n", what.c_str());
  return 1;
}

std::string size_text(std::size_t size) {
  return size >= (std::size_t{1} << 20) ? fmt::format("{} MiB", size >> 20) : fmt::format("{} KiB", size >> 10);
}

double seconds_since(BenchClock::time_point t0) { return std::chrono::duration<double>(BenchClock::now() - t0).count(); }

class Run {
 public:
  explicit Run(const varnok_testing::TempDir& dir) : dir_(dir) {}

  int start(const std::vector<Case>& cases, std::size_t divisor) {
    etcd_ = varnok_testing::EtcdServer::start();
    cluster_ = fmt::format("kv-store-bench-{}", ::getpid());
    const auto master_yaml = dir_.path() / "master.yaml";
    varnok_kv_testing::write_file(master_yaml,
                                  varnok_kv_testing::master_yaml(cluster_, etcd_->endpoint(), dir_.path() / "master-logs"));
    master_ = ChildProcess::spawn({KV_SERVICE_BIN, "master", master_yaml.string()}, {"VARNOK_LOG=error"},
                                  (dir_.path() / "master.out").string());
    if (const auto said = master_.wait_output(dir_.path() / "master.out", "READY"); said.find("READY") == std::string::npos) {
      return fail("master not ready: " + said);
    }
    // The other owner stores its values while it is the only one, so that they stay in its segment.
    const auto other_yaml = dir_.path() / "owner-b.yaml";
    varnok_kv_testing::write_file(other_yaml, varnok_kv_testing::owner_yaml(owner("owner-b", kSegment)));
    std::vector<std::string> args{KV_SERVICE_BIN, "client", other_yaml.string()};
    // One more value of the first size warms the path between the owners up (links, engine start).
    for (const Case& c : cases) {
      args.push_back(fmt::format("{}x{}", c.size, copies(c, divisor) + (&c == &cases.front() ? 1 : 0)));
    }
    other_ = ChildProcess::spawn(args, {"VARNOK_LOG=error"}, (dir_.path() / "owner-b.out").string());
    if (const auto said = other_.wait_output(dir_.path() / "owner-b.out", "STORED", 180s);
        said.find("STORED\n") == std::string::npos) {
      return fail("owner-b did not store its values: " + said);
    }

    rt_ = varnok_framework::Runtime::create({.name = "kv-store-bench", .worker_threads = 4});
    const auto yaml = dir_.path() / "owner-a.yaml";
    varnok_kv_testing::write_file(yaml, varnok_kv_testing::owner_yaml(owner("owner-a", kSegment)));
    using varnok_kv::startup::ConfigArg;
    auto started = run(varnok_kv::startup::run_client({ConfigArg<varnok_kv::config::ClientConfig>::Path{yaml.string()}}));
    if (!started || !*started) return fail(started ? (*started).error().message : std::string("owner start-up timed out"));
    owner_ = (*started)->framework;
    auto registered = run(varnok_kv_testing::own_segment_registered(*owner_, 60s));
    if (!registered || !*registered) return fail("the master never registered this owner's segment");
    return 0;
  }

  static std::size_t copies(const Case& c, std::size_t divisor) { return std::max<std::size_t>(1, c.remote_copies / divisor); }

  // Bytes per second of gets of the other owner's `copies` values of `size`, each fetched from its
  // segment; the values are deleted afterwards.
  std::optional<double> remote_gets(std::size_t size, std::size_t copies) {
    const auto expected = varnok_kv_testing::value_pattern(size, 1);
    double seconds = 0;
    for (std::size_t i = 0; i < copies; ++i) {
      const std::string key = fmt::format("v-{}-{}", size, i);
      const auto t0 = BenchClock::now();
      auto got = run(owner_get(*owner_, key));
      seconds += seconds_since(t0);
      if (!got || !*got) return broken(fmt::format("get {}: {}", key, got ? (*got).error().display() : "timed out"));
      const auto* fetched = std::get_if<varnok_kv::client_kv_api::GetFetched>(&**got);
      if (fetched == nullptr || fetched->source_node_id != "owner-b") {
        return broken(fmt::format("{} was not fetched from owner-b ({})", key,
                                  fetched == nullptr ? std::string(std::holds_alternative<varnok_kv::client_kv_api::GetNotFound>(**got)
                                                                       ? "not found"
                                                                       : "a cache hit")
                                                     : "from " + fetched->source_node_id));
      }
      if (i == 0 && !std::ranges::equal(fetched->holder->value_bytes(), expected)) return broken(key + ": wrong bytes");
    }
    for (std::size_t i = 0; i < copies; ++i) {
      if (!remove(fmt::format("v-{}-{}", size, i))) return std::nullopt;
    }
    return double(size) * copies / seconds;
  }

  // An untimed get of the extra value of `size` the other owner stored after its `copies`.
  bool warm_up(std::size_t size, std::size_t copies) {
    const std::string key = fmt::format("v-{}-{}", size, copies);
    auto got = run(owner_get(*owner_, key));
    if (!got || !*got) {
      fail("warm-up get " + key + " failed");
      return false;
    }
    return remove(key);
  }

  // The other owner leaves; this one is alone, so that its puts stay in its own segment.
  int stop_other() {
    other_.signal(SIGTERM);
    if (!other_.wait_for(60s)) return fail("owner-b did not stop");
    const bool gone = eventually([&] {
      auto segments = run(varnok_kv_testing::master_segment_bytes(*owner_, "master-0"));
      return segments && *segments &&
             std::ranges::none_of(**segments, [](const auto& s) { return s.name.starts_with("owner-b:"); });
    }, 60s);
    return gone ? 0 : fail("the master kept owner-b's segment");
  }

  struct Local {
    double put = 0;  // bytes per second
    double get = 0;
  };
  // `rounds` puts of one key, each followed by a get of it, the holder dropped before the next put.
  std::optional<Local> local(std::size_t size, std::size_t rounds) {
    const auto value = varnok_kv_testing::value_pattern(size, 2);
    const std::string key = fmt::format("l-{}", size);
    double put_seconds = 0;
    double get_seconds = 0;
    for (std::size_t i = 0; i < rounds; ++i) {
      const auto t0 = BenchClock::now();
      auto stored = run(put(*owner_, key, value));
      put_seconds += seconds_since(t0);
      if (!stored || !*stored) return broken(fmt::format("put {}: {}", key, stored ? (*stored).error().display() : "timed out"));
      const auto t1 = BenchClock::now();
      auto got = run(get(*owner_, key));
      get_seconds += seconds_since(t1);
      if (!got || !*got || !**got) return broken("get " + key + " failed");
      if (i == 0 && !std::ranges::equal((**got)->value_bytes(), value)) return broken(key + ": wrong bytes");
    }
    if (!remove(key)) return std::nullopt;
    return Local{double(size) * rounds / put_seconds, double(size) * rounds / get_seconds};
  }

  int stop() {
    int rc = 0;
    if (owner_) {
      auto stopped = run(owner_->shutdown());
      if (!stopped || !*stopped) rc = fail("owner-a did not shut down");
      owner_.reset();
    }
    other_.stop();
    master_.stop();
    return rc;
  }

 private:
  varnok_kv_testing::OwnerYaml owner(std::string id, std::string_view dram) const {
    return {id, cluster_, etcd_->endpoint(), dir_.path() / id, std::string(dram), std::nullopt};
  }

  template <class T>
  std::optional<T> run(Task<T> task) {
    auto out = rt_->block_on(varnok_framework::timeout(120s, std::move(task)));
    if (!out || !*out) return std::nullopt;
    return std::move(**out);
  }
  static std::nullopt_t broken(const std::string& why) {
    fail(why);
    return std::nullopt;
  }
  bool remove(std::string key) {
    auto removed = run([](Framework f, std::string k) -> Task<std::expected<void, varnok_kv::KvError>> {
      auto deleting = f.kv_delete(k);
      co_return co_await std::move(deleting);
    }(*owner_, key));
    if (!removed || !*removed) fail("delete " + key + " failed");
    return removed && *removed;
  }
  static Task<std::expected<void, varnok_kv::KvError>> put(Framework f, std::string key, std::span<const std::byte> value) {
    auto putting = f.kv_put(key, value, {});
    co_return co_await std::move(putting);
  }
  static Task<std::expected<Held, varnok_kv::KvError>> get(Framework f, std::string key) {
    auto getting = f.kv_get(key);
    co_return co_await std::move(getting);
  }
  static Task<varnok_kv::client_kv_api::KvResult<varnok_kv::client_kv_api::GetOutcome>> owner_get(Framework f, std::string key) {
    auto api = f.init_get_client_kv_api();
    auto getting = api->inner().get(std::move(key));
    co_return co_await std::move(getting);
  }

  const varnok_testing::TempDir& dir_;
  std::unique_ptr<varnok_testing::EtcdServer> etcd_;
  std::string cluster_;
  ChildProcess master_;
  ChildProcess other_;
  std::shared_ptr<varnok_framework::Runtime> rt_;
  std::optional<Framework> owner_;
};

// Bytes per second of `rounds` copies of `size` bytes into one destination.
double memcpy_bytes_per_s(std::size_t size, std::size_t rounds) {
  const auto source = varnok_kv_testing::value_pattern(size, 2);
  std::vector<std::byte> target(size);
  std::memcpy(target.data(), source.data(), size);  // faults the pages in before the clock runs
  const auto t0 = BenchClock::now();
  for (std::size_t i = 0; i < rounds; ++i) {
    std::memcpy(target.data(), source.data(), size);
    asm volatile("" : : "r"(target.data()) : "memory");
  }
  return double(size) * rounds / seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t divisor = argc > 1 && std::string_view(argv[1]) == "--quick" ? 8 : 1;
  const std::vector<Case> cases = {
      {std::size_t{1} << 10, 2000, 256},
      {std::size_t{64} << 10, 1000, 64},
      {std::size_t{1} << 20, 200, 32},
      {std::size_t{16} << 20, 24, 4},
      {std::size_t{256} << 20, 4, 1},
  };
  varnok_testing::TempDir dir("/dev/shm/varnok-kv-store-bench");
  {
    // The console quiet before the owner's start-up sets logging up (the first set-up stays).
    varnok_util::log::LogEnv env;
    env.varnok_log = "error";
    varnok_util::log::init_log_with_env(dir.path() / "logs", "kv-store-bench", nullptr, env);
  }
  auto tcp = varnok_bench::TcpTransportEcho::start(TCP_TRANSPORT_PEER_BIN, dir.path());
  if (!tcp) return fail(tcp.error());
  Run run(dir);
  if (const int rc = run.start(cases, divisor); rc != 0) {
    run.stop();
    return rc;
  }

  int rc = 0;
  std::printf("\nremote get: one at a time, each value pulled from the other owner's segment (GiB/s of value);\n"
              "tcp: the TCP transport's echo of the same size, one message unanswered (payload each way)\n\n");
  std::printf("%-8s %6s | %10s %10s | %9s | %10s\n", "size", "gets", "get", "tcp", "get/tcp", "us/get");
  std::printf("%s\n", std::string(65, '-').c_str());
  if (!run.warm_up(cases.front().size, Run::copies(cases.front(), divisor))) rc = fail("warm-up broken off");
  for (const Case& c : cases) {
    if (rc != 0) break;
    const std::size_t copies = Run::copies(c, divisor);
    const Bytes body = varnok_bench::pattern(c.size);
    auto& link = **tcp;
    auto echo = [&] { return link.recv() == c.size; };
    auto send = [&](const Bytes& b) { return link.send(b); };
    const auto g = run.remote_gets(c.size, copies);
    const bool warm = g && varnok_bench::windowed_bytes_per_s(1, 1, body, send, echo);
    const auto t = warm ? varnok_bench::windowed_bytes_per_s(std::max<std::size_t>(copies, 4), 1, body, send, echo)
                        : std::nullopt;
    if (!t) {
      rc = fail(fmt::format("{}: remote run broken off", size_text(c.size)));
      break;
    }
    std::printf("%-8s %6zu | %10.3f %10.3f | %9.2f | %10.0f\n", size_text(c.size).c_str(), copies, *g / kGiB, *t / kGiB,
                *g / *t, 1e6 * double(c.size) / *g);
    std::fflush(stdout);
  }

  if (rc == 0) rc = run.stop_other();
  if (rc == 0) {
    std::printf("\nlocal: put, then the get that follows it (asks the master, reads in place), GiB/s of value;\n"
                "memcpy: the same bytes copied within this process\n\n");
    std::printf("%-8s %6s | %10s %10s %10s | %11s %11s | %8s %8s\n", "size", "rounds", "put", "get", "memcpy",
                "put/memcpy", "get/memcpy", "us/put", "us/get");
    std::printf("%s\n", std::string(100, '-').c_str());
  }
  for (const Case& c : cases) {
    if (rc != 0) break;
    const std::size_t rounds = std::max<std::size_t>(2, c.local_rounds / divisor);
    const auto local = run.local(c.size, rounds);
    if (!local) {
      rc = fail(fmt::format("{}: local run broken off", size_text(c.size)));
      break;
    }
    const double copy = memcpy_bytes_per_s(c.size, rounds);
    std::printf("%-8s %6zu | %10.3f %10.3f %10.3f | %11.3f %11.3f | %8.0f %8.0f\n", size_text(c.size).c_str(), rounds,
                local->put / kGiB, local->get / kGiB, copy / kGiB, local->put / copy, local->get / copy,
                1e6 * double(c.size) / local->put, 1e6 * double(c.size) / local->get);
    std::fflush(stdout);
  }
  const int stopped = run.stop();
  return rc != 0 ? rc : stopped;
}
