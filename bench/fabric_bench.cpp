// The fabric library's transfer engine over loopback domains, beside a memcpy of the same bytes
// in the same run: a loopback write is one memcpy on the source's worker thread, so the ratio
// shows the engine's own overhead per transfer (hand-over to the worker, completion through the
// callback thread), which should stay close to 1.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fabric-lib/transfer_engine.h"
#include "fabric-lib/utils/spin.h"

using namespace fabric_lib;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kWindow = 4;

std::shared_ptr<TransferEngine> engine(const std::shared_ptr<loopback::LoopbackFabric>& fabric) {
  std::vector<std::pair<uint8_t, Worker>> workers;
  workers.emplace_back(0, Worker{{loopback::LoopbackDomainInfo{fabric, "bench", 1}}, {}});
  auto e = TransferEngine::create(std::move(workers), nullptr);
  if (!e) {
    std::fprintf(stderr, "fabric_bench: %s\n", e.error().to_string().c_str());
    std::exit(1);
  }
  return *e;
}

double memcpy_bytes_per_s(std::vector<std::byte>& dst, const std::vector<std::byte>& src, size_t size, size_t n) {
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(dst.data(), src.data(), size);
    asm volatile("" : : "r"(dst.data()) : "memory");
  }
  return double(size) * n / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Up to kWindow transfers of `size` bytes in flight at once, `n` in all.
double engine_bytes_per_s(TransferEngine& a, MemoryRegionHandle src, const MemoryRegionDescriptor& dst, size_t size,
                          size_t n) {
  std::atomic<size_t> done{0};
  size_t submitted = 0;
  const auto t0 = Clock::now();
  while (done.load(std::memory_order_acquire) < n) {
    if (submitted < n && submitted - done.load(std::memory_order_acquire) < kWindow) {
      auto r = a.submit_transfer(SingleTransferRequest{std::nullopt, src, 0, size, dst, 0, RoundRobinSharded{1}},
                                 TransferCallback{[&]() -> CallbackResult {
                                                    done.fetch_add(1, std::memory_order_release);
                                                    return {};
                                                  },
                                                  [](FabricLibError e) -> CallbackResult {
                                                    std::fprintf(stderr, "fabric_bench: %s\n", e.to_string().c_str());
                                                    std::exit(2);
                                                  }});
      if (!r) return 0;
      ++submitted;
    } else {
      cpu_relax();
    }
  }
  return double(size) * n / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  auto fabric = loopback::LoopbackFabric::create();
  auto a = engine(fabric), b = engine(fabric);
  constexpr size_t kMax = size_t{64} << 20;
  std::vector<std::byte> src(kMax, std::byte{1}), dst(kMax);
  const auto src_mr = a->register_memory_local(reinterpret_cast<uint64_t>(src.data()), kMax).value();
  const auto dst_desc = b->register_memory_allow_remote(reinterpret_cast<uint64_t>(dst.data()), kMax).value().second;

  std::printf("%-8s %14s %14s %10s\n", "size", "engine GB/s", "memcpy GB/s", "ratio");
  for (size_t size = size_t{64} << 10; size <= kMax; size *= 4) {
    const size_t n = std::max<size_t>(32, (size_t{4} << 30) / size);
    (void)engine_bytes_per_s(*a, src_mr, dst_desc, size, std::min<size_t>(n, 8));  // warm-up
    const double eng = engine_bytes_per_s(*a, src_mr, dst_desc, size, n) / 1e9;
    const double mem = memcpy_bytes_per_s(dst, src, size, n) / 1e9;
    const std::string label = size >= (size_t{1} << 20) ? std::to_string(size >> 20) + "MiB" : std::to_string(size >> 10) + "KiB";
    std::printf("%-8s %14.2f %14.2f %10.2f\n", label.c_str(), eng, mem, mem > 0 ? eng / mem : 0.0);
  }
  a->stop();
  b->stop();
  return 0;
}
