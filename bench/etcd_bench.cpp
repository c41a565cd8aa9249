// Put/range round trips through our etcd client against a throwaway etcd, beside etcdctl doing
// the same number of operations (one process per operation, as scripts use it). Prints the
// ratio etcdctl time / client time at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "testing/etcd_server.h"
#include "testing/process.h"
#include "varnok_framework/etcd/client.h"
#include "varnok_framework/runtime.h"

namespace {

using namespace varnok_framework;
constexpr int kOps = 100;  // put + range pairs per iteration

double g_client_seconds = 0;
double g_etcdctl_seconds = 0;

varnok_testing::EtcdServer& server() {
  static auto s = varnok_testing::EtcdServer::start();
  return *s;
}

void BM_ClientPutRange(benchmark::State& state) {
  auto rt = Runtime::create({.name = "etcd-bench", .worker_threads = 1});
  auto client = *etcd::Client::connect({server().endpoint()});
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto ok = rt->spawn([](etcd::Client c) -> Task<bool> {
                  for (int i = 0; i < kOps; ++i) {
                    const std::string key = "/bench/k" + std::to_string(i);
                    if (!co_await c.put(key, "value")) co_return false;
                    if (!co_await c.range(key)) co_return false;
                  }
                  co_return true;
                }(client))
                  .join();
    if (!ok || !*ok) state.SkipWithError("etcd call failed");
    g_client_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * kOps * 2);
}
BENCHMARK(BM_ClientPutRange)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_EtcdctlPutRange(benchmark::State& state) {
  const std::string endpoints = "--endpoints=" + server().endpoint();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kOps; ++i) {
      const std::string key = "/bench/k" + std::to_string(i);
      for (auto args : {std::vector<std::string>{"etcdctl", endpoints, "put", key, "value"},
                        std::vector<std::string>{"etcdctl", endpoints, "get", key}}) {
        auto p = varnok_testing::ChildProcess::spawn(args, {"ETCDCTL_API=3"}, "/dev/null");
        auto st = p.wait_for(std::chrono::seconds(10));
        if (!st || *st != 0) state.SkipWithError("etcdctl failed");
      }
    }
    g_etcdctl_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * kOps * 2);
}
BENCHMARK(BM_EtcdctlPutRange)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_client_seconds > 0 && g_etcdctl_seconds > 0) {
    std::printf("%d put+range pairs: client %.3f s, etcdctl %.3f s, ratio etcdctl/client %.1fx\n",
                kOps, g_client_seconds, g_etcdctl_seconds, g_etcdctl_seconds / g_client_seconds);
  }
  return 0;
}
