// SSD store throughput beside dd with direct I/O on the same file system: for values of 64 KiB,
// 1 MiB, 16 MiB and 64 MiB, persist (copy into an aligned buffer, direct write) and load (direct
// read into an aligned target) with 8 operations outstanding, against `dd oflag=direct` and
// `dd iflag=direct` moving the same bytes in blocks of the same size. Prints MiB/s and the ratio
// ours / dd, once for each engine (io_uring, thread pool).
//
//   kv_ssd_bench [--quick]   (--quick: a quarter of the bytes)
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "testing/temp_dir.h"
#include "varnok_framework/runtime.h"
#include "varnok_kv/ssd/kv_ssd_storage.h"

namespace {

using namespace varnok_kv::kv_ssd_storage;
namespace fw = varnok_framework;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutstanding = 8;
constexpr std::uint64_t kMiB = 1 << 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Persists `count` values of `size` bytes, `kOutstanding` at a time; guards are dropped at once.
fw::Task<bool> persist_all(std::shared_ptr<KvSsdStorage> store, std::size_t size, std::size_t count, std::size_t lane,
                           const std::byte* value) {
  for (std::size_t i = lane; i < count; i += kOutstanding) {
    auto g = co_await store->persist_from_addr("v" + std::to_string(i), {1, 0}, value, size);
    if (!g) {
      std::fprintf(stderr, "persist: %s\n", g.error().display().c_str());
      co_return false;
    }
  }
  co_return true;
}

fw::Task<bool> load_all(std::shared_ptr<KvSsdStorage> store, std::size_t size, std::size_t first, std::size_t count,
                        std::size_t lane, std::uint64_t target) {
  for (std::size_t i = first + lane; i < first + count; i += kOutstanding) {
    auto r = co_await store->load_into_addr("v" + std::to_string(i), {1, 0}, target, size, size);
    if (!r) {
      std::fprintf(stderr, "load: %s\n", r.error().display().c_str());
      co_return false;
    }
  }
  co_return true;
}

double run_lanes(fw::Runtime& rt, const std::function<fw::Task<bool>(std::size_t)>& lane, std::uint64_t bytes) {
  const auto t0 = Clock::now();
  std::vector<fw::JoinHandle<bool>> handles;
  for (std::size_t l = 0; l < kOutstanding; ++l) handles.push_back(rt.spawn(lane(l)));
  bool ok = true;
  for (auto& h : handles) ok = h.join().value_or(false) && ok;
  return ok ? double(bytes) / kMiB / seconds_since(t0) : 0;
}

double run_dd(const std::string& args, std::uint64_t bytes) {
  const std::string cmd = "dd " + args + " status=none";
  const auto t0 = Clock::now();
  const int rc = std::system(cmd.c_str());
  if (rc != 0) return 0;
  return double(bytes) / kMiB / seconds_since(t0);
}

struct Row {
  double persist, load;
};

std::optional<Row> measure(fw::Runtime& rt, SsdIoEngineKind kind, const std::filesystem::path& dir, std::size_t size,
                           std::size_t count) {
  KvSsdStorageInit init;
  // Four shards, each holding every value of the run, so the loads find them all.
  init.root_limits = {{(dir / "store").string(), 4 * size * ((count + 3) / 4 + 1)}};
  init.io_engine = kind;
  auto store = rt.block_on(KvSsdStorage::create(std::move(init)));
  if (!store || !*store) return std::nullopt;
  auto s = **store;
  std::vector<std::byte> value(size, std::byte{0x42});
  Row row{};
  row.persist = run_lanes(
      rt, [&](std::size_t l) { return persist_all(s, size, count, l, value.data()); }, std::uint64_t(size) * count);
  auto targets = std::vector<AlignedBuffer>();
  for (std::size_t l = 0; l < kOutstanding; ++l) targets.push_back(*AlignedBuffer::zeroed(size));
  row.load = run_lanes(
      rt,
      [&](std::size_t l) {
        return load_all(s, size, 0, count, l, reinterpret_cast<std::uint64_t>(targets[l].data()));
      },
      std::uint64_t(size) * count);
  (void)rt.block_on(s->close());
  std::filesystem::remove_all(dir / "store");
  if (row.persist == 0 || row.load == 0) return std::nullopt;
  return row;
}

std::string size_text(std::size_t n) { return n >= kMiB ? fmt::format("{} MiB", n / kMiB) : fmt::format("{} KiB", n >> 10); }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = (argc > 1 && std::string_view(argv[1]) == "--quick" ? 64 : 256) * kMiB;
  varnok_testing::TempDir dir("varnok-ssd-bench");
  auto rt = fw::Runtime::create({.name = "ssd-bench", .worker_threads = 4});
  std::printf("values persisted and loaded %zu at a time, %llu MiB per size; MiB/s; ratio = ours / dd (direct I/O)\n\n",
              kOutstanding, static_cast<unsigned long long>(total / kMiB));
  std::printf("%-12s %-7s | %9s %9s %6s | %9s %9s %6s\n", "engine", "size", "persist", "dd write", "ratio", "load",
              "dd read", "ratio");
  int rc = 0;
  for (auto kind : {SsdIoEngineKind::Uring, SsdIoEngineKind::ThreadPool}) {
    for (std::size_t size : {64 * 1024ul, kMiB, 16 * kMiB, 64 * kMiB}) {
      const std::size_t count = std::max<std::size_t>(total / size, kOutstanding);
      const auto bytes = std::uint64_t(size) * count;
      const auto row = measure(*rt, kind, dir.path(), size, count);
      const std::string file = (dir.path() / "dd.dat").string();
      const double dd_w = run_dd(fmt::format("if=/dev/zero of={} bs={} count={} oflag=direct", file, size, count), bytes);
      const double dd_r = run_dd(fmt::format("if={} of=/dev/null bs={} count={} iflag=direct", file, size, count), bytes);
      std::filesystem::remove(file);
      if (!row || dd_w == 0 || dd_r == 0) {
        std::fprintf(stderr, "kv_ssd_bench: %s run broken off\n", size_text(size).c_str());
        rc = 1;
        break;
      }
      std::printf("%-12s %-7s | %9.0f %9.0f %6.2f | %9.0f %9.0f %6.2f\n",
                  kind == SsdIoEngineKind::Uring ? "io_uring" : "thread pool", size_text(size).c_str(), row->persist,
                  dd_w, row->persist / dd_w, row->load, dd_r, row->load / dd_r);
      std::fflush(stdout);
    }
  }
  rt->shutdown();
  return rc;
}
