// Small-request round trips between two processes through the whole stack (module -> C interface
// -> core -> transport -> core -> the peer's dispatch handler -> its responder -> back), once over
// TCP and once over shared memory, beside the two transports' own round trips measured in the same
// run, with the ratio stack / transport for each. One call is outstanding at a time, so the figures
// are round trips per second and the mean latency of one. The far ends are the davad two-process
// tests' peer program, the TCP transport's test peer and a forked shared-memory endpoint; etcd runs
// on loopback. With --profile, the mean time spent in each layer follows, from timestamps of the
// host-wide clock taken on both sides.
//
// Over TCP both nodes are masters. Over shared memory both are clients of one share group on this
// host (this node owns it) under a third, master node.
//
// The TCP reactors, of the stack and of the transport's own echo alike, run in the transport's
// default wait mode (busy poll) unless --event-driven is given.
//
//   davad_stack_bench [calls] [--profile] [--event-driven]
//   (by default as many calls per stack run, after 200 warm-up, as the transports make round trips:
//   the first thousand or two after the nodes start are slower and uneven while they settle, and a
//   short run would mostly measure that)
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_links.h"
#include "testing/etcd_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "varnok_davad/tests/davad_node.h"
#include "varnok_davad_contract/observe_trace.h"
#include "testing/poll.h"

using varnok_testing::eventually;
using varnok_testing::read_file;

namespace {

namespace cr = varnok_davad_contract::closed_runtime;
namespace p2p = varnok_davad::p2p;
using varnok_davad_contract::p2p::rpc::current_cross_process_monotonic_us;
using varnok_davad_contract::p2p::surface::P2pTcpThreadReactorWaitMode;
using varnok_davad_testing::DavadNode;
using varnok_davad_testing::DavadNodeOptions;
using varnok_framework::Bytes;
using varnok_testing::ChildProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kPing = 3401;
constexpr std::uint32_t kPong = 3402;
constexpr int kWarmup = 200;
constexpr int kProfileCalls = 500;
constexpr std::size_t kTransportRoundTrips = 20000;
constexpr std::size_t kTransportMessage = 64;
// Any single call longer than this means the run is broken; it ends the benchmark.
constexpr auto kCallLimit = 15s;
constexpr auto kStartLimit = 60s;

enum class Lane { Tcp, Shm };

std::string_view lane_name(Lane lane) { return lane == Lane::Tcp ? "tcp" : "shm"; }

// ---- the layer profile ----

// Timestamps of one round trip, in the order the call passes them.
enum Stamp : std::size_t {
  kCallerBlocked,        // the synchronous caller starts the call
  kCallerTask,           // the call's task runs inside the module's runtime (on the caller's thread)
  kRequestSubmitted,     // the library has handed the request to the transport
  kPeerFrame,            // the peer's transport has the whole frame
  kPeerDispatchStarted,  // the peer's core starts dispatching it
  kPeerHandler,          // the peer's dispatch handler runs
  kPeerAnswerTask,       // the peer's answer task runs on its module's runtime
  kResponseFrame,        // this side's transport has the whole response frame
  kPendingCompleted,     // the core hands it to the waiting call
  kCallerResumed,        // the module's call resumes with the output
  kCallerWoken,          // the synchronous caller has it
  kStampCount,
};

constexpr std::array<std::string_view, kStampCount - 1> kSegments = {
    "caller thread -> module runtime",
    "module -> C interface -> core -> transport",
    "transport took request -> peer frame (*)",
    "peer frame -> core dispatch",
    "peer core dispatch -> module handler",
    "peer handler -> answer task",
    "peer answer -> C interface -> core -> wire -> frame",
    "response frame -> pending call completed",
    "completed -> module call resumed",
    "module runtime -> caller thread",
};

using Stamps = std::array<std::int64_t, kStampCount>;

// The peer's stamps after the ';' of a "stamp" answer: frame, enqueued, dispatch started, handler,
// answer task.
bool read_peer_stamps(std::string_view body, Stamps& s) {
  const auto semi = body.find(';');
  if (semi == std::string_view::npos) return false;
  std::vector<std::int64_t> v;
  std::stringstream in{std::string(body.substr(semi + 1))};
  for (std::string item; std::getline(in, item, ',');) v.push_back(std::stoll(item));
  if (v.size() != 5) return false;
  s[kPeerFrame] = v[0];
  s[kPeerDispatchStarted] = v[2];
  s[kPeerHandler] = v[3];
  s[kPeerAnswerTask] = v[4];
  return true;
}

// ---- one whole-stack run ----

struct StackFigures {
  double round_trips_per_s = 0;
  std::optional<std::array<double, kSegments.size()>> layer_means_us;
};

class StackRun {
 public:
  StackRun(const std::string& etcd, const std::filesystem::path& dir, Lane lane, bool event_driven)
      : etcd_(etcd),
        dir_(dir),
        lane_(lane),
        event_driven_(event_driven),
        cluster_(fmt::format("davad-stack-bench-{}-{}", ::getpid(), lane_name(lane))) {}

  // A run broken off halfway is torn down here; the master goes last, after its clients.
  ~StackRun() {
    if (!stopped_) {
      if (peer_) peer_->stop();
      if (node_) (void)node_->stop();
      if (rt_) rt_->shutdown();
    }
    if (master_) master_->stop();
  }

  std::expected<StackFigures, std::string> run(int calls, bool profile) {
    if (auto up = start(); !up) return std::unexpected(up.error());
    const Bytes payload = Bytes::copy_from("ping");
    for (int i = 0; i < kWarmup; ++i) {
      if (!call(payload)) return std::unexpected(fmt::format("warm-up call {} failed: {}", i, last_error_));
    }
    StackFigures figures;
    const auto begin = Clock::now();
    for (int i = 0; i < calls; ++i) {
      if (!call(payload)) return std::unexpected(fmt::format("call {} failed: {}", i, last_error_));
    }
    figures.round_trips_per_s = calls / std::chrono::duration<double>(Clock::now() - begin).count();
    if (profile) {
      auto means = layer_profile();
      if (!means) return std::unexpected(means.error());
      figures.layer_means_us = *means;
    }
    if (auto down = stop(); !down) return std::unexpected(down.error());
    return figures;
  }

 private:
  using CallOutput = p2p::P2pResult<p2p::RpcCallRawObservedOutput>;

  ChildProcess spawn_peer(const std::string& id, std::vector<std::string> extra) {
    std::vector<std::string> args{DAVAD_PEER_BIN};
    if (event_driven_) args.emplace_back("--event-driven");
    args.insert(args.end(), {etcd_, cluster_, id, std::to_string(kPing), std::to_string(kPong)});
    args.insert(args.end(), extra.begin(), extra.end());
    return ChildProcess::spawn(args, {}, log_of(id));
  }
  std::string log_of(const std::string& id) const { return (dir_ / fmt::format("{}-{}.log", lane_name(lane_), id)).string(); }

  std::expected<void, std::string> wait_ready(ChildProcess& child, const std::string& id) {
    const auto has_ready = [&] { return read_file(log_of(id)).find("ready") != std::string::npos; };
    if (!eventually([&] { return has_ready() || !child.running(); }, kStartLimit) || !has_ready()) {
      return std::unexpected(fmt::format("{} not ready: {}", id, read_file(log_of(id))));
    }
    return {};
  }

  std::expected<void, std::string> start() {
    rt_ = varnok_framework::Runtime::create({.name = "stack-bench", .worker_threads = 2});
    DavadNodeOptions options;
    if (event_driven_) options.tcp_tuning.reactor_wait_mode = P2pTcpThreadReactorWaitMode::EventDriven;
    std::vector<std::string> peer_extra;
    const std::string ipc_root = (dir_ / "ipc").string();
    if (lane_ == Lane::Shm) {
      // Clients join only once a master is there.
      master_.emplace(spawn_peer("node-m", {}));
      if (auto ready = wait_ready(*master_, "node-m"); !ready) return ready;
      options.role = "client";
      options.local_ipc_root = ipc_root;
      options.owns_share_group = true;
    }
    auto started = DavadNode::start(rt_, etcd_, cluster_, "node-a", options);
    if (!started) return std::unexpected(started.error());
    node_ = std::move(*started);
    if (lane_ == Lane::Shm) peer_extra = {ipc_root, "node-a", std::to_string(node_->start_time())};
    peer_.emplace(spawn_peer("node-b", peer_extra));
    if (auto ready = wait_ready(*peer_, "node-b"); !ready) return ready;
    if (!eventually([&] { return node_->send_lane("node-b") == lane_name(lane_); }, kStartLimit)) {
      return std::unexpected(fmt::format("node-b never became reachable over {}", lane_name(lane_)));
    }
    auto registered = rt_->block_on(node_->module()->ensure_rpc_response_msg_id_registered_runtime(kPong));
    if (!registered) return std::unexpected(fmt::format("pong id registration: {}", registered.error()));
    // A message sent while the far end is still taking in the new link may be lost: the link is
    // up once a call comes back.
    const Bytes probe = Bytes::copy_from("ping");
    if (!eventually([&] { return call(probe, nullptr, 1s).has_value(); }, kStartLimit)) {
      return std::unexpected("node-b never answered: " + last_error_);
    }
    return {};
  }

  std::expected<void, std::string> stop() {
    stopped_ = true;
    peer_->signal(SIGTERM);
    const bool exited = peer_->wait_for(kStartLimit).has_value();
    auto stopped = node_->stop();
    rt_->shutdown();
    if (!exited) return std::unexpected(std::string("the peer did not exit"));
    if (!stopped) return std::unexpected(stopped.error());
    return {};
  }

  varnok_framework::Task<CallOutput> timed_call(Bytes payload, Stamps* stamps, std::chrono::seconds limit) {
    if (stamps) (*stamps)[kCallerTask] = current_cross_process_monotonic_us();
    p2p::WireMessageBody body{std::move(payload), {}};
    auto called = node_->module()->call_raw_observed("node-b", kPing, std::move(body), limit,
                                                     cr::RpcTransportPolicy::ForceTransport);
    auto out = co_await std::move(called);
    if (stamps) (*stamps)[kCallerResumed] = current_cross_process_monotonic_us();
    co_return out;
  }

  // One round trip, run on this thread as a synchronous caller of the module would; the answer when
  // it is the expected one. The call's own deadline bounds it.
  std::optional<p2p::RpcCallRawObservedOutput> call(const Bytes& payload, Stamps* stamps = nullptr,
                                                    std::chrono::seconds limit = kCallLimit) {
    if (stamps) (*stamps)[kCallerBlocked] = current_cross_process_monotonic_us();
    auto out = rt_->block_on_inline(timed_call(payload, stamps, limit));
    if (stamps) (*stamps)[kCallerWoken] = current_cross_process_monotonic_us();
    if (!out) {
      last_error_ = fmt::format("{}", out.error());
    } else if (!*out) {
      last_error_ = fmt::format("{}", out->error());
    } else if (auto& answer = **out; answer.body.as_string_view().starts_with(fmt::format("pong:{}", payload.as_string_view()))) {
      return std::move(answer);
    } else {
      last_error_ = fmt::format("unexpected answer {:?}", answer.body.as_string_view());
    }
    return std::nullopt;
  }

  std::expected<std::array<double, kSegments.size()>, std::string> layer_profile() {
    std::array<double, kSegments.size()> sums{};
    const Bytes payload = Bytes::copy_from("stamp");
    for (int i = 0; i < kProfileCalls; ++i) {
      Stamps s{};
      auto out = call(payload, &s);
      if (!out || !read_peer_stamps(out->body.as_string_view(), s)) {
        return std::unexpected(fmt::format("profile call {} failed: {}", i, last_error_));
      }
      s[kRequestSubmitted] = out->caller_submit_ts_us;
      s[kResponseFrame] = out->local_observe.frame_recv_done_ts_us;
      s[kPendingCompleted] = out->local_observe.complete_pending_call_ts_us;
      for (std::size_t k = 0; k < sums.size(); ++k) sums[k] += double(s[k + 1] - s[k]);
    }
    for (double& sum : sums) sum /= kProfileCalls;
    return sums;
  }

  std::string etcd_;
  std::filesystem::path dir_;
  Lane lane_;
  bool event_driven_;
  std::string cluster_;
  std::shared_ptr<varnok_framework::Runtime> rt_;
  std::unique_ptr<DavadNode> node_;
  std::optional<ChildProcess> master_;
  std::optional<ChildProcess> peer_;
  bool stopped_ = false;
  std::string last_error_;
};

// ---- the transports' own round trips ----

// Round trips of a small message over a started echo link of either transport.
template <class Link>
std::expected<double, std::string> echo_round_trips(std::expected<std::unique_ptr<Link>, std::string> started,
                                                    std::string_view what) {
  if (!started) return std::unexpected(fmt::format("{} transport: {}", what, started.error()));
  auto& link = **started;
  auto rt = varnok_bench::round_trips_per_s(
      kTransportRoundTrips, varnok_bench::pattern(kTransportMessage), [&](const Bytes& b) { return link.send(b); },
      [&] { return link.recv() == kTransportMessage; });
  if (!rt) return std::unexpected(fmt::format("{} transport: round trip lost", what));
  return *rt;
}

int fail(const std::string& what) {
  fmt::print(stderr, "davad_stack_bench: {}\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = static_cast<int>(kTransportRoundTrips);
  bool profile = false;
  bool event_driven = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--profile") {
      profile = true;
    } else if (std::string_view(argv[i]) == "--event-driven") {
      event_driven = true;
    } else {
      const std::string_view arg = argv[i];
      const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), calls);
      if (ec != std::errc() || end != arg.data() + arg.size() || calls <= 0)
        return fail("usage: davad_stack_bench [--profile] [--event-driven] [calls, positive]");
    }
  }

  // Forks its far end, so it runs before any thread exists.
  const auto shm_transport = echo_round_trips(varnok_bench::ShmTransportEcho::start(), "shm");
  if (!shm_transport) return fail(shm_transport.error());
  varnok_testing::TempDir dir("varnok-davad-stack-bench");
  const auto tcp_transport =
      echo_round_trips(varnok_bench::TcpTransportEcho::start(TCP_TRANSPORT_PEER_BIN, dir.path(), !event_driven), "tcp");
  if (!tcp_transport) return fail(tcp_transport.error());

  auto etcd = varnok_testing::EtcdServer::start();
  std::array<StackFigures, 2> stack;
  for (const Lane lane : {Lane::Tcp, Lane::Shm}) {
    StackRun run(etcd->endpoint(), dir.path(), lane, event_driven);
    auto figures = run.run(calls, profile);
    if (!figures) return fail(fmt::format("{} stack: {}", lane_name(lane), figures.error()));
    stack[static_cast<std::size_t>(lane)] = *figures;
  }

  fmt::print("two processes on one host, one call unanswered at a time; stack: {} B raw call, {} calls;\n"
             "transport: {} B echo, {} round trips; TCP reactors of both {}.\n"
             "ratio = stack / transport (round trips per second)\n\n",
             4, calls, kTransportMessage, kTransportRoundTrips,
             event_driven ? "event-driven" : "busy-polling (the default)");
  fmt::print("{:<6} | {:>10} {:>10} | {:>10} {:>10} | {:>6}\n", "lane", "stack rt/s", "stack us", "trans rt/s",
             "trans us", "ratio");
  fmt::print("{}\n", std::string(64, '-'));
  for (const Lane lane : {Lane::Tcp, Lane::Shm}) {
    const double s = stack[static_cast<std::size_t>(lane)].round_trips_per_s;
    const double t = lane == Lane::Tcp ? *tcp_transport : *shm_transport;
    fmt::print("{:<6} | {:>10.0f} {:>10.1f} | {:>10.0f} {:>10.1f} | {:>6.3f}\n", lane_name(lane), s, 1e6 / s, t, 1e6 / t,
               s / t);
  }
  if (profile) {
    fmt::print("\nmean time per layer, us ({} calls; clock: host-wide monotonic)\n"
               "(*) stamped after the send returned: shared memory may deliver before that\n",
               kProfileCalls);
    fmt::print("{:<52} | {:>8} {:>8}\n", "layer", "tcp", "shm");
    for (std::size_t k = 0; k < kSegments.size(); ++k) {
      fmt::print("{:<52} | {:>8.1f} {:>8.1f}\n", kSegments[k], (*stack[0].layer_means_us)[k],
                 (*stack[1].layer_means_us)[k]);
    }
  }
  return 0;
}
