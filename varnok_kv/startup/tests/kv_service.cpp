// A KV master or owner client in a process of its own, started from a YAML file through the real
// start-up and graph:
//
//   kv_service master <config.yaml>
//   kv_service client <config.yaml> [<value length>[x<copies>]...]
//
// Prints "READY" once running (a client, once the master has registered its segment, then stores, reads, checks and deletes a value and uses the
// master's prefix count and leases, printing what each answered; then it puts the given copies (one
// by default) of a value of each given length, keys "v-<length>-<copy>" with the bytes of
// value_pattern(<length>, 1), and prints "STORED" or "STORE FAILED <key> <error>"), waits for SIGTERM or SIGINT, shuts the framework down and prints
// "SHUTDOWN ok" (exit 0). A failed start-up prints "STARTUP FAILED: <error>" and stays alive until
// signalled (exit 1), so that a test can look at what the failed process still holds.
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "varnok_framework/runtime.h"
#include "varnok_kv/startup/client_startup.h"
#include "varnok_kv/startup/master_startup.h"
#include "varnok_kv/client_kv_api/tests/master_segment_bytes.h"
#include "varnok_kv/startup/tests/kv_configs.h"

namespace {

using namespace varnok_kv;
using varnok_framework::Task;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The client's use of the store: a prefix count, a lease and its keepalive, then one value's put,
// get, existence check and delete.
Task<void> use_master(framework::Framework fw) {
  auto count = co_await fw.kv_count_prefix("");
  say(count ? fmt::format("COUNT {}", *count) : fmt::format("COUNT FAILED {}", count.error()));
  auto lease = co_await fw.kv_allocate_lease(120);
  say(lease ? fmt::format("LEASE {}", *lease) : fmt::format("LEASE FAILED {}", lease.error()));
  if (lease) {
    auto kept = co_await fw.kv_keepalive_lease(*lease);
    say(kept ? std::string("KEEPALIVE ok") : fmt::format("KEEPALIVE FAILED {}", kept.error()));
  }
  const std::string key = "key";
  const std::string value = "stored through the owner graph";
  auto putting = fw.kv_put(key, std::as_bytes(std::span(value)), framework::PutOptionalArgs());
  auto put = co_await std::move(putting);
  say(put ? std::string("PUT ok") : fmt::format("PUT FAILED {}", put.error()));
  auto getting = fw.kv_get(key);
  auto got = co_await std::move(getting);
  if (!got) {
    say(fmt::format("GET FAILED {}", got.error()));
  } else if (!*got) {
    say("GET none");
  } else {
    const auto bytes = (*got)->value_bytes();
    say("GET " + std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  got = {};  // lets the value go before it is deleted
  auto checking = fw.kv_is_exist(key);
  auto exists = co_await std::move(checking);
  say(exists ? fmt::format("EXISTS {}", *exists) : fmt::format("EXISTS FAILED {}", exists.error()));
  auto deleting = fw.kv_delete(key);
  auto deleted = co_await std::move(deleting);
  say(deleted ? std::string("DELETE ok") : fmt::format("DELETE FAILED {}", deleted.error()));
  auto rechecking = fw.kv_is_exist(key);
  auto still = co_await std::move(rechecking);
  say(still ? fmt::format("EXISTS {}", *still) : fmt::format("EXISTS FAILED {}", still.error()));
  say(fmt::format("EXTERNAL {}", fw.is_external_mode()));
}

// Values for other processes to read, kept until the process ends.
struct Values {
  std::size_t len = 0;
  std::size_t copies = 1;
};

Task<void> store_values(framework::Framework fw, std::vector<Values> values) {
  for (const auto& v : values) {
    const auto value = varnok_kv_testing::value_pattern(v.len, 1);
    for (std::size_t copy = 0; copy < v.copies; ++copy) {
      const std::string key = fmt::format("v-{}-{}", v.len, copy);
      auto putting = fw.kv_put(key, value, framework::PutOptionalArgs());
      auto put = co_await std::move(putting);
      if (!put) {
        say(fmt::format("STORE FAILED {} {}", key, put.error()));
        co_return;
      }
    }
  }
  say("STORED");
}

int wait_for_stop_signal(const sigset_t& signals) {
  int received = 0;
  sigwait(&signals, &received);
  return received;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  if ((role != "master" || argc != 3) && (role != "client" || argc < 3)) {
    std::fprintf(stderr, "usage: kv_service master <config.yaml> | client <config.yaml> [<length>[x<copies>]...]\n");
    return 2;
  }
  const std::string path = argv[2];
  std::vector<Values> values;
  for (int i = 3; i < argc; ++i) {
    std::size_t used = 0;
    Values v{std::stoull(argv[i], &used)};
    if (argv[i][used] == 'x') v.copies = std::stoull(argv[i] + used + 1);
    values.push_back(v);
  }
  // Blocked before any thread starts, so that every thread inherits the mask and only sigwait takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto rt = varnok_framework::Runtime::create({.name = "kv-service", .worker_threads = 4});
  std::optional<framework::Framework> fw;
  std::string failure;
  if (role == "master") {
    auto started = rt->block_on(startup::run_master_impl({startup::ConfigArg<config::MasterConfig>::Path{path}}));
    if (!started) {
      failure = fmt::format("{}", started.error());
    } else if (!*started) {
      failure = started->error().message;
    } else {
      fw.emplace((*started)->framework);
    }
  } else {
    auto started = rt->block_on(startup::run_client({startup::ConfigArg<config::ClientConfig>::Path{path}}));
    if (!started) {
      failure = fmt::format("{}", started.error());
    } else if (!*started) {
      failure = started->error().message;
    } else {
      fw.emplace((*started)->framework);
    }
  }
  if (!fw) {
    say("STARTUP FAILED: " + failure);
    wait_for_stop_signal(signals);
    return 1;
  }
  say("READY");
  if (role == "client") {
    // Puts fail until the master has registered this owner's segment; the master's attempts back
    // off, so the wait covers several of them.
    auto registered = rt->block_on(varnok_kv_testing::own_segment_registered(*fw, std::chrono::seconds(150)));
    if (!registered || !*registered) say("SEGMENT NOT REGISTERED");
    (void)rt->block_on(use_master(*fw));
    if (!values.empty()) (void)rt->block_on(store_values(*fw, std::move(values)));
  }

  wait_for_stop_signal(signals);
  for (int attempt = 0;; ++attempt) {
    auto stopped = rt->block_on(fw->shutdown());
    if (stopped && *stopped) break;
    say(fmt::format("SHUTDOWN attempt {} failed: {}", attempt,
                    stopped ? fmt::format("{}", stopped->error()) : fmt::format("{}", stopped.error())));
    if (attempt == 2) return 1;
  }
  fw.reset();
  rt->shutdown();
  say("SHUTDOWN ok");
  return 0;
}
