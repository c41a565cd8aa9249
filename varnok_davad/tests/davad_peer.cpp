// The far end of the two-process test: a node that answers raw pings through a dispatch handler
// and serves the user RPC "/whoami"; prints "ready" once both are registered, then waits for
// SIGTERM, shuts down and exits 0 only when the library holds no handle of it any more.
// A ping whose payload is "stamp" is answered with the peer's layer timestamps appended
// (";" then comma-separated microseconds of the host-wide clock: frame received, dispatch
// enqueued, dispatch started, handler called, answer task started).
// It also answers the typed probe request (probe_messages.h).
// Usage: davad_peer [--event-driven] [--role=<role>] [--meta=<key>=<value>]... <etcd endpoint> <cluster>
//                   <node id> <ping msg id> <pong msg id> [<local IPC root> <owner id> <owner start time>]
// With the last three it joins as a client bound to that same-host owner, over shared memory.
// --event-driven: TCP reactors block on readiness events instead of the default busy poll.
// --role, --meta: the member's role (default master) and further member metadata.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "varnok_davad/rpc.h"
#include "varnok_davad/rpc_handler.h"
#include "varnok_davad/tests/probe_messages.h"
#include "varnok_davad/tests/davad_node.h"
#include "varnok_davad_contract/observe_trace.h"
#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"

namespace consumer = varnok_davad_closed_sdk_consumer;
namespace cr = varnok_davad_contract::closed_runtime;
namespace p2p = varnok_davad::p2p;
using varnok_framework::Bytes;
using varnok_framework::Task;
using namespace std::chrono_literals;

namespace {

// Answers with the caller's node id and the payload, so the caller sees both crossed over.
struct WhoAmI final : consumer::UserRpcBytesHandler {
  consumer::UserRpcBytesResult handle(std::string_view from_node, std::span<const std::byte> payload) override {
    std::string out(from_node);
    out += ':';
    out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return consumer::UserRpcBytesOutput{Bytes::from_string(std::move(out)), {}};
  }
};

using varnok_davad_contract::p2p::rpc::current_cross_process_monotonic_us;

// `stamps`: empty, or the timestamps taken so far, each followed by a comma.
Task<void> answer_ping(p2p::rpc::Responser responder, Bytes body, std::uint32_t pong, std::string stamps) {
  std::string reply = "pong:";
  reply.append(body.as_string_view());
  if (!stamps.empty()) reply += fmt::format(";{}{}", stamps, current_cross_process_monotonic_us());
  p2p::WireMessageBody wire{Bytes::from_string(std::move(reply)), {}};
  auto sent = co_await responder.send_resp_raw(std::move(wire), pong, cr::RpcTransportPolicy::ForceTransport);
  if (!sent) fmt::print(stderr, "pong send failed: {}\n", sent.error());
}

int fail(const std::string& what) {
  fmt::print(stderr, "davad_peer: {}\n", what);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  varnok_davad_testing::DavadNodeOptions options;
  bool event_driven = false;
  for (; argc > 1 && std::string_view(argv[1]).starts_with("--"); --argc, ++argv) {
    const std::string_view flag(argv[1]);
    if (flag == "--event-driven") {
      event_driven = true;
    } else if (flag.starts_with("--role=")) {
      options.role = flag.substr(7);
    } else if (const auto eq = flag.find('=', 7); flag.starts_with("--meta=") && eq != std::string_view::npos) {
      options.metadata[std::string(flag.substr(7, eq - 7))] = flag.substr(eq + 1);
    } else {
      return fail(fmt::format("unknown option {}", flag));
    }
  }
  if (argc != 6 && argc != 9) {
    return fail("usage: davad_peer [--event-driven] [--role=<role>] [--meta=<key>=<value>]... <etcd> <cluster> <id> "
                "<ping msg id> <pong msg id> [<ipc root> <owner> <owner start>]");
  }
  // Blocked before any thread starts, so that only sigwait sees it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  const auto ping = static_cast<std::uint32_t>(std::stoul(argv[4]));
  const auto pong = static_cast<std::uint32_t>(std::stoul(argv[5]));

  auto rt = varnok_framework::Runtime::create({.name = "davad-peer", .worker_threads = 2});
  if (event_driven) {
    options.tcp_tuning.reactor_wait_mode = varnok_davad_contract::p2p::surface::P2pTcpThreadReactorWaitMode::EventDriven;
  }
  if (argc == 9) {
    options.role = "client";
    options.local_ipc_root = argv[6];
    options.share_group_owner = varnok_davad_contract::member_metadata::ShareGroupOwnerRef{argv[7], std::stoll(argv[8])};
  }
  auto started = varnok_davad_testing::DavadNode::start(rt, argv[1], argv[2], argv[3], options);
  if (!started) return fail(started.error());
  auto& node = **started;
  auto module = node.module();

  auto dispatch = std::make_shared<consumer::HostDispatchHandler>(
      [rt = rt.get(), module, pong](const consumer::HostDispatchRequestRef& req, Bytes body)
          -> std::expected<void, varnok_davad_contract::p2p::P2pError> {
        const p2p::WireTransportLocalObserve observe{req.raw.frame_recv_done_ts_us, req.raw.dispatch_enqueued_ts_us,
                                                     req.raw.dispatch_started_ts_us,
                                                     req.raw.complete_pending_call_ts_us};
        p2p::rpc::Responser responder(std::string(req.logical_source_peer_id), std::string(req.reply_next_hop),
                                      module->module_view(), req.raw.task_id, observe);
        std::string stamps;
        if (body.as_string_view() == "stamp") {
          stamps = fmt::format("{},{},{},{},", req.raw.frame_recv_done_ts_us, req.raw.dispatch_enqueued_ts_us,
                               req.raw.dispatch_started_ts_us, current_cross_process_monotonic_us());
        }
        rt->spawn(answer_ping(std::move(responder), std::move(body), pong, std::move(stamps)));
        return {};
      });
  std::uint64_t callback = 0;
  {
    auto guard = rt->enter();
    auto registered = consumer::register_host_dispatch_callback(dispatch);
    if (!registered) return fail("dispatch callback: " + registered.error().display());
    callback = *registered;
  }
  const cr::ClosedRuntimeRequest regist = cr::request::P2p{node.p2p_handle(), cr::p2p_call::RegistDispatchRaw{ping, callback}};
  auto regist_out = rt->block_on(consumer::runtime_invoke(regist));
  if (!regist_out || !*regist_out) return fail("RegistDispatchRaw refused");
  auto user = rt->block_on(p2p::rpc::register_user_rpc_bytes_handler(*module, "/whoami", std::make_shared<WhoAmI>()));
  if (!user || !*user) return fail("user rpc registration refused");
  auto probe = rt->block_on(p2p::rpc::regist_rpc_recv<varnok_davad_testing::ProbeReq>(
      *module, varnok_davad_testing::ProbeHandler(rt)));
  if (!probe || !*probe) return fail("probe handler registration refused");

  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&term, &sig);

  auto stopped = node.stop();
  if (!stopped) return fail(stopped.error());
  rt->shutdown();
  std::printf("clean\n");
  std::fflush(stdout);
  return 0;
}
