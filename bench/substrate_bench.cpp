// Throughput of the async substrate: MPSC channel send/receive across threads and the spawn +
// join round trip.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"

namespace {

using namespace varnok_framework;

std::shared_ptr<Runtime> bench_runtime() {
  static auto rt = Runtime::create({.name = "bench-rt", .worker_threads = 4});
  return rt;
}

Task<int64_t> drain(Receiver<int64_t> rx) {
  int64_t sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_return sum;
}

Task<int64_t> drain_many(Receiver<int64_t> rx) {
  int64_t sum = 0;
  std::vector<int64_t> batch;
  while (co_await rx.recv_many(batch, 256) != 0) {
    for (auto v : batch) sum += v;
    batch.clear();
  }
  co_return sum;
}

Task<void> produce(Sender<int64_t> tx, int64_t n) {
  for (int64_t i = 0; i < n; ++i) (void)co_await tx.send(i);
}

// Items per second through a bounded channel: N producer tasks, one consumer task taking one
// value per wait (range 1 = 0) or up to 256 (range 1 = 1).
void BM_MpscBoundedTasks(benchmark::State& state) {
  auto rt = bench_runtime();
  const int producers = static_cast<int>(state.range(0));
  const bool batched = state.range(1) != 0;
  const int64_t per_producer = 20000;
  for (auto _ : state) {
    auto [tx, rx] = mpsc_bounded<int64_t>(1024);
    auto consumer = rt->spawn(batched ? drain_many(std::move(rx)) : drain(std::move(rx)));
    std::vector<JoinHandle<void>> handles;
    for (int p = 0; p < producers; ++p) handles.push_back(rt->spawn(produce(tx, per_producer)));
    { auto gone = std::move(tx); }
    for (auto& h : handles) (void)h.join();
    benchmark::DoNotOptimize(consumer.join());
  }
  state.SetItemsProcessed(state.iterations() * producers * per_producer);
}
BENCHMARK(BM_MpscBoundedTasks)->ArgsProduct({{1, 4}, {0, 1}})->UseRealTime();

// Items per second from foreign threads (non-blocking sends) into one consumer task.
void BM_MpscUnboundedForeignThreads(benchmark::State& state) {
  auto rt = bench_runtime();
  const int threads = static_cast<int>(state.range(0));
  const int64_t per_thread = 50000;
  for (auto _ : state) {
    auto [tx, rx] = mpsc_unbounded<int64_t>();
    auto consumer = rt->spawn(drain_many(std::move(rx)));
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
      senders.emplace_back([tx = tx, per_thread] {
        for (int64_t i = 0; i < per_thread; ++i) (void)tx.send(i);
      });
    }
    { auto gone = std::move(tx); }
    for (auto& t : senders) t.join();
    benchmark::DoNotOptimize(consumer.join());
  }
  state.SetItemsProcessed(state.iterations() * threads * per_thread);
}
BENCHMARK(BM_MpscUnboundedForeignThreads)->Arg(1)->Arg(4)->UseRealTime();

// One spawn + blocking join from a non-runtime thread.
void BM_SpawnJoinRoundTrip(benchmark::State& state) {
  auto rt = bench_runtime();
  for (auto _ : state) {
    auto v = rt->spawn([]() -> Task<int> { co_return 1; }()).join();
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnJoinRoundTrip)->UseRealTime();

// Spawn + async join from inside a task.
void BM_SpawnAsyncJoin(benchmark::State& state) {
  auto rt = bench_runtime();
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    auto r = rt->spawn([](Runtime* rt) -> Task<int> {
                 int sum = 0;
                 for (int i = 0; i < kBatch; ++i) {
                   auto h = rt->spawn([]() -> Task<int> { co_return 1; }());
                   sum += (co_await h.async_join()).value();
                 }
                 co_return sum;
               }(rt.get()))
                 .join();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpawnAsyncJoin)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
