#include "varnok_framework/etcd/prefix_watch.h"

#include <atomic>

#include <gtest/gtest.h>

#include "testing/etcd_server.h"
#include "testing/poll.h"
#include "varnok_framework/channel.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/sync.h"

namespace varnok_framework {
namespace {

class TestStop final : public PrefixWatchStop {
 public:
  void give() { stopped_.set(true); }
  bool is_stopped() const override { return stopped_.get() != nullptr; }
  Task<void> wait_stopped() override {
    ++waiters;
    co_await stopped_.wait();
  }
  std::atomic<int> waiters{0};

 private:
  OnceCell<bool> stopped_;
};

TEST(PrefixWatch, OwnedEventsKeepResponseOrder) {
  etcd::WatchResponse r;
  r.events.push_back({etcd::WatchEvent::Type::Put, {.key = "a", .value = "1"}, std::nullopt});
  r.events.push_back({etcd::WatchEvent::Type::Put, {.key = "b", .value = "2"}, std::nullopt});
  r.events.push_back({etcd::WatchEvent::Type::Delete, {.key = "a"}, std::nullopt});
  auto events = owned_watch_events_from_response(std::move(r));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].key, "b");
  EXPECT_EQ(events[1].value, "2");
  EXPECT_EQ(events[2].kind, OwnedEtcdWatchEvent::Kind::Delete);
  EXPECT_EQ(events[2].value, "");
  EXPECT_TRUE(owned_watch_events_from_response(etcd::WatchResponse()).empty());
}

TEST(PrefixWatch, WaitRestartOrStop) {
  auto rt = Runtime::create({.name = "pw-test", .worker_threads = 2});
  auto stop = std::make_shared<TestStop>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt->spawn(wait_restart_or_stop(stop, std::chrono::milliseconds(50))).join().value());
  const int waiting = stop->waiters.load();
  auto pausing = rt->spawn(wait_restart_or_stop(stop, std::chrono::seconds(30)));
  ASSERT_TRUE(varnok_testing::eventually([&] { return stop->waiters.load() > waiting; }));
  stop->give();
  EXPECT_TRUE(pausing.join().value());
  EXPECT_TRUE(rt->spawn(wait_restart_or_stop(stop, std::chrono::hours(1))).join().value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The loop delivers events, survives an etcd stop/start (restart after the delay, resync again)
// and ends on the stop signal.
TEST(PrefixWatch, LoopDeliversAndRestartsAfterItsDelay) {
  auto server = varnok_testing::EtcdServer::start();
  auto rt = Runtime::create({.name = "pw-loop", .worker_threads = 2});
  auto client = *etcd::Client::connect({server->endpoint()});
  auto stop = std::make_shared<TestStop>();
  auto [tx, rx] = mpsc_unbounded<std::string>();
  auto resyncs = std::make_shared<std::atomic<int>>(0);

  PrefixWatchLoop loop{
      .stop = stop,
      .client = client,
      .label = "[test]",
      .prefix = "/pw/",
      .options = etcd::WatchOptions().with_prefix(),
      .restart_delay = std::chrono::milliseconds(300),
      .resync = [resyncs]() -> Task<bool> {
        resyncs->fetch_add(1);
        co_return false;
      },
      .on_events = [tx](std::vector<OwnedEtcdWatchEvent> events) mutable -> Task<bool> {
        for (auto& e : events) {
          (void)tx.send((e.kind == OwnedEtcdWatchEvent::Kind::Put ? "put " : "del ") + e.key);
        }
        co_return false;
      },
  };
  auto running = rt->spawn(run_prefix_watch_loop(std::move(loop)));

  auto expect_event = [&](etcd::Client c, std::string key, std::string want) {
    // Put until the loop has seen it: the watch may be (re)starting.
    auto got = rt->spawn([](etcd::Client c, std::string key, Receiver<std::string>* rx,
                            std::string want) -> Task<bool> {
                   for (int i = 0; i < 100; ++i) {
                     (void)co_await c.put(key, "v");
                     auto r = co_await timeout(std::chrono::milliseconds(200), rx->recv());
                     if (r && *r && **r == want) co_return true;
                   }
                   co_return false;
                 }(c, key, &rx, want))
                   .join();
    return got && *got;
  };
  EXPECT_TRUE(expect_event(client, "/pw/a", "put /pw/a"));
  EXPECT_GE(resyncs->load(), 1);

  // Counted before the outage: the loop may restart and resync while the server is still coming
  // up, before restart() returns.
  const int before = resyncs->load();
  server->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server->restart();
  EXPECT_TRUE(expect_event(client, "/pw/b", "put /pw/b"));
  EXPECT_GT(resyncs->load(), before);

  stop->give();
  EXPECT_TRUE(running.join().has_value());
}

}  // namespace
}  // namespace varnok_framework
