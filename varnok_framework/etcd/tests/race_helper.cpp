// Child process of the identifier tests: races other processes on one etcd.
//   race_helper <endpoint> lease <name> <ttl>     prints the shared lease id
//   race_helper <endpoint> ids <prefix> <count>   prints <count> allocated ids, one per line
#include <cstdio>
#include <string>

#include "varnok_framework/etcd/cluster_lease.h"
#include "varnok_framework/etcd/id_allocator.h"
#include "varnok_framework/runtime.h"

using namespace varnok_framework;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string endpoint = argv[1], mode = argv[2], name = argv[3];
  const long n = std::stol(argv[4]);
  // The runtime outlives the client: the client's completion thread posts into it.
  auto rt = Runtime::create({.name = "race", .worker_threads = 2});
  auto client = etcd::Client::connect({endpoint});
  if (!client) return 3;
  auto done = rt->spawn([](etcd::Client c, std::string mode, std::string name, long n) -> Task<int> {
                  if (mode == "lease") {
                    auto id = co_await get_cluster_lease_id(c, name, n);
                    if (!id) {
                      std::fprintf(stderr, "%s\n", id.error().chain().c_str());
                      co_return 4;
                    }
                    std::printf("%lld\n", static_cast<long long>(*id));
                    co_return 0;
                  }
                  DistributeIdAllocator alloc{c, std::nullopt, name};
                  for (long i = 0; i < n; ++i) {
                    auto id = co_await alloc.allocate_id();
                    if (!id) {
                      std::fprintf(stderr, "%s\n", id.error().chain().c_str());
                      co_return 5;
                    }
                    std::printf("%lld\n", static_cast<long long>(*id));
                  }
                  co_return 0;
                }(*client, mode, name, n))
                  .join();
  std::fflush(stdout);
  return done ? *done : 6;
}
