// The far end of the user API's two-process test: a node serving typed user RPCs through the user
// API. "/echo" answers the request with the caller's node id added as "from"; "/fail" fails with
// ApiError::KeyNotFound; "/empty" answers an empty dictionary; "/replace" answers {"which": "first"}
// until a request to "/replace-now" registers a second handler for it ({"which": "second"}).
// Prints "ready" once the handlers are handed over, then waits for SIGTERM, shuts down and exits 0
// only when the library holds no handle of it any more.
// Usage: user_api_peer <etcd endpoint> <cluster> <node id>
#include <signal.h>

#include <cstdio>

#include <fmt/format.h>

#include "varnok_kv/user_api/tests/node_framework.h"

namespace {

using varnok_kv::ApiError;
using varnok_kv::KvError;
using varnok_kv::user_api::flat_dict::FlatDict;
using varnok_kv::user_api::rpc::UserRpcAppHandler;

int fail(const std::string& what) {
  fmt::print(stderr, "user_api_peer: {}\n", what);
  std::fflush(stderr);
  return 1;
}

std::shared_ptr<const UserRpcAppHandler> handler(UserRpcAppHandler f) {
  return std::make_shared<const UserRpcAppHandler>(std::move(f));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: user_api_peer <etcd> <cluster> <node id>");
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  auto rt = varnok_framework::Runtime::create({.name = "user-api-peer", .worker_threads = 2});
  auto started = varnok_davad_testing::DavadNode::start(rt, argv[1], argv[2], argv[3]);
  if (!started) return fail(started.error());
  auto& node = **started;
  {
    auto api = varnok_kv::user_api::testing::user_api_of(node, rt);
    auto& rpc = api.rpc();
    (void)rpc.register_handler("/echo", handler([](std::string from, FlatDict request) -> std::expected<FlatDict, KvError> {
      request.insert_or_assign("from", std::move(from));
      return request;
    }));
    (void)rpc.register_handler("/fail", handler([](std::string, FlatDict) -> std::expected<FlatDict, KvError> {
      return std::unexpected(KvError(ApiError::KeyNotFound{"k"}));
    }));
    (void)rpc.register_handler("/empty", handler([](std::string, FlatDict) -> std::expected<FlatDict, KvError> {
      return FlatDict{};
    }));
    (void)rpc.register_handler("/replace", handler([](std::string, FlatDict) -> std::expected<FlatDict, KvError> {
      return FlatDict{{"which", std::string("first")}};
    }));
    (void)rpc.register_handler("/replace-now", handler([rpc](std::string, FlatDict) mutable -> std::expected<FlatDict, KvError> {
      (void)rpc.register_handler("/replace", handler([](std::string, FlatDict) -> std::expected<FlatDict, KvError> {
        return FlatDict{{"which", std::string("second")}};
      }));
      return FlatDict{};
    }));
    fmt::print("ready\n");
    std::fflush(stdout);

    int sig = 0;
    sigwait(&term, &sig);
  }
  auto stopped = node.stop();
  if (!stopped) return fail(stopped.error());
  fmt::print("clean\n");
  std::fflush(stdout);
  return 0;
}
