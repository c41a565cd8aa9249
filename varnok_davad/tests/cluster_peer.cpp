// A process with one ClusterManager over the real communication library, for the multi-process
// cluster test. Prints one line per fact the test waits for:
//   "ready"                 constructed and joined; then "member <id>" for every cached member
//   "joined|updated|left <id>[ <sub_cluster>]"   each event its listener receives
//   "waiting"               (wait-master) subscribed, no master among the members yet
//   "master <id>"           (wait-master) the master it found, then it leaves and exits
// A member joins as an external client (it needs a master in the cluster), a master as the KV
// master, a waiter with no role.
// SIGUSR1 sets its sub-cluster to "sc-1"; SIGTERM shuts it down (it leaves) and it exits 0.
// Usage: cluster_peer <etcd endpoint> <cluster> <member id> member|master|wait-master
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "varnok_davad/cluster_manager.h"
#include "varnok_davad_closed_sdk_consumer/host_callbacks.h"

namespace cluster = varnok_davad::cluster;
using varnok_framework::Task;
using namespace std::chrono_literals;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& what) {
  fmt::print(stderr, "cluster_peer: {}\n", what);
  std::fflush(stderr);
  return 1;
}

std::string event_line(const varnok_davad_contract::ClusterEvent& event) {
  using namespace varnok_davad_contract;
  if (const auto* left = std::get_if<MemberLeft>(&event)) return "left " + left->id;
  const bool joined = std::holds_alternative<MemberJoined>(event);
  const ClusterMember& m = joined ? std::get<MemberJoined>(event).member : std::get<MemberUpdated>(event).member;
  return fmt::format("{} {}{}", joined ? "joined" : "updated", m.id, m.sub_cluster ? " " + *m.sub_cluster : "");
}

Task<void> print_events(varnok_framework::BroadcastReceiver<varnok_davad_contract::ClusterEvent> rx) {
  for (;;) {
    auto event = co_await rx.recv();
    if (!event) co_return;
    say(event_line(*event));
  }
}

template <class T>
std::optional<T> run(varnok_framework::Runtime& rt, Task<T> task) {
  auto out = rt.block_on(varnok_framework::timeout(60s, std::move(task)));
  if (!out || !*out) return std::nullopt;
  return std::move(**out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: cluster_peer <etcd> <cluster> <member id> member|master|wait-master");
  const std::string_view mode = argv[4];
  // Blocked before any thread starts, so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto rt = varnok_framework::Runtime::create({.name = "cluster-peer", .worker_threads = 2});
  {
    auto guard = rt->enter();
    if (auto installed = varnok_davad_closed_sdk_consumer::ensure_host_callbacks_installed(); !installed) {
      return fail(installed.error().display());
    }
  }
  varnok_davad_contract::ClusterManagerNewArg arg;
  arg.etcd_endpoints = {argv[1]};
  arg.cluster_name = argv[2];
  arg.member_id = argv[3];
  // A waiter states no role: a client's join already waits inside the library until a master is
  // there, so only a member of another kind reaches the wait of the cluster manager.
  if (mode == "master") arg.metadata["master"] = "true";
  if (mode == "member") arg.metadata["external_client"] = "true";
  auto constructed = run(*rt, cluster::ClusterManager::construct(std::move(arg)));
  if (!constructed || !*constructed) return fail("construct failed");
  const std::shared_ptr<cluster::ClusterManager> cm = std::move(**constructed);
  auto joined = run(*rt, cm->init2_for_init_dag());
  if (!joined || !*joined) return fail("init failed");
  auto printer = rt->spawn(print_events(cm->listen()));
  say("ready");
  for (const auto& member : cm->get_members()) say("member " + member.id);

  if (mode == "wait-master") {
    // On one thread: once a task queued after the wait has run, the wait has subscribed.
    auto single = varnok_framework::Runtime::create({.name = "cluster-peer-wait", .worker_threads = 1});
    auto waiting = single->spawn(cm->find_or_wait_master_node());
    single->block_on([]() -> Task<void> { co_return; }());
    if (!waiting.is_finished()) say("waiting");
    auto master = run(*single, waiting.async_join());
    if (!master || !*master || !**master) return fail("no master");
    say("master " + ***master);
  } else {
    for (;;) {
      int sig = 0;
      sigwait(&signals, &sig);
      if (sig == SIGTERM) break;
      auto set = run(*rt, cm->set_self_sub_cluster("sc-1"));
      if (!set || !*set) return fail("set_self_sub_cluster failed");
    }
  }
  auto stopped = run(*rt, cm->shutdown());
  if (!stopped || !*stopped) return fail("shutdown failed");
  printer.abort();
  return 0;
}
