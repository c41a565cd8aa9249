// An owner client as the master sees it, for the master's process test: a node that joins as a
// relay-capable client and answers the master's segment registration with one CPU segment
// ("cpu:0") of the given size, refusing a request for another generation. Prints "ready <start
// time>" once the receiver is registered. Given the master's id, it then asks the master for a
// client lease and for the count of keys under "k", printing "lease <id> <code>" and "count <n>
// <code>". Then it waits for SIGTERM, leaves and exits 0.
// Usage: master_owner_peer <etcd endpoint> <cluster> <node id> <segment bytes> [<master id>]
#include <signal.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "varnok_davad/rpc_handler.h"
#include "varnok_davad/tests/davad_node.h"
#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/master/calls.h"
#include "varnok_kv/master/lease.h"
#include "varnok_kv/master/messages.h"
#include "varnok_kv/master/seg_manager.h"

namespace rpc = varnok_davad::p2p::rpc;
namespace seg = varnok_kv::master_seg_manager::msg_pack;
using varnok_framework::Task;

namespace {

constexpr std::uint64_t kSegmentBase = 0x7f0000000000;

Task<void> answer(rpc::RPCResponsor<seg::RequestSegmentRegistrationReq> responder, std::uint64_t wanted,
                  std::int64_t own_start, std::uint64_t size) {
  seg::RequestSegmentRegistrationResp resp;
  if (wanted != static_cast<std::uint64_t>(own_start)) {
    resp = varnok_kv::from_error<seg::RequestSegmentRegistrationResp>(
        varnok_kv::ApiError::OwnerStartTimeMismatch{static_cast<std::int64_t>(wanted), own_start});
  } else {
    resp.segments["cpu:0"] = seg::SegmentDevice{seg::SegmentDeviceDescription::Cpu, {kSegmentBase, size}};
  }
  rpc::MsgPack<seg::RequestSegmentRegistrationResp> pack{std::move(resp), {}};
  auto sent = co_await responder.send_resp(std::move(pack));
  if (!sent) fmt::print(stderr, "registration answer not sent: {}\n", sent.error().debug());
  std::fflush(stderr);
}

int fail(const std::string& what) {
  fmt::print(stderr, "master_owner_peer: {}\n", what);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    return fail("usage: master_owner_peer <etcd> <cluster> <node id> <segment bytes> [<master id>]");
  }
  // Blocked before any thread starts, so that only sigwait sees it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  const std::uint64_t size = std::stoull(argv[4]);

  auto rt = varnok_framework::Runtime::create({.name = "owner-peer", .worker_threads = 2});
  varnok_davad_testing::DavadNodeOptions options;
  options.role = "client";
  options.metadata = {{"client", "true"}, {"p2p_relay", "true"}};
  auto started = varnok_davad_testing::DavadNode::start(rt, argv[1], argv[2], argv[3], options);
  if (!started) return fail(started.error());
  auto& node = **started;
  const std::int64_t start = node.start_time();
  auto handler = [rt = rt.get(), start, size](rpc::RPCResponsor<seg::RequestSegmentRegistrationReq> responder,
                                              rpc::MsgPack<seg::RequestSegmentRegistrationReq> pack) {
    rt->spawn(answer(std::move(responder), pack.serialize_part.owner_start_time, start, size));
  };
  auto registered = rt->block_on(rpc::regist_rpc_recv<seg::RequestSegmentRegistrationReq>(*node.module(), handler));
  if (!registered || !*registered) return fail("registration receiver refused");

  std::printf("ready %lld\n", static_cast<long long>(start));
  std::fflush(stdout);
  if (argc == 6) {
    using namespace std::chrono_literals;
    namespace calls = varnok_kv::master_calls;
    namespace lease = varnok_kv::master_lease_manager::msg_pack;
    namespace router = varnok_kv::master_kv_router::msg_pack;
    {
      auto guard = rt->enter();
      varnok_kv::kvlease::init_for_p2p_owner(*node.module());
      varnok_kv::key_prefix::init_for_p2p_owner(*node.module());
    }
    auto granted = rt->block_on(calls::call(*node.module(), argv[5], lease::AllocateClientLeaseReq{90}, {2, 10s}));
    if (!granted || !*granted) return fail("lease call failed");
    std::printf("lease %llu %u\n", static_cast<unsigned long long>((*granted)->serialize_part.lease_id),
                (*granted)->serialize_part.code);
    auto counted = rt->block_on(calls::call(*node.module(), argv[5], router::CountPrefixReq{"k"}, {2, 10s}));
    if (!counted || !*counted) return fail("count call failed");
    std::printf("count %llu %u\n", static_cast<unsigned long long>((*counted)->serialize_part.count),
                (*counted)->serialize_part.code);
    std::fflush(stdout);
  }
  int sig = 0;
  sigwait(&term, &sig);
  if (auto stopped = node.stop(); !stopped) return fail(stopped.error());
  return 0;
}
