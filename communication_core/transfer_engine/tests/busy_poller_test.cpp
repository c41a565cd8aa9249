#include <gtest/gtest.h>

#include <atomic>

#include "communication_core/transfer_engine/busy_poller.h"
#include "testing/poll.h"

namespace communication_core::transfer_engine {
namespace {

TEST(BusyPollerPool, WorkerCountFromTheEnvironment) {
  const struct {
    std::optional<std::string_view> value;
    std::size_t workers;
  } cases[] = {{std::nullopt, 2}, {"0", 1}, {"64", 16}, {"+3", 3}, {"5", 5}, {"-3", 2},
               {"3 ", 2},         {"abc", 2}, {"", 2},   {"+", 2},  {"99999999999999999999999", 16}};
  for (const auto& c : cases) EXPECT_EQ(busy_poller_worker_count(c.value), c.workers) << c.value.value_or("<unset>");
}

TEST(BusyPollerPool, AFinishedDaemonIsDroppedWhileTheOthersOnItsWorkerRun) {
  BusyPollerPool pool(1);
  auto finishing = std::make_shared<std::atomic<int>>(0);
  auto running = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  pool.submit_daemon_fn([finishing](auto) { return ++*finishing == 3 ? PollResult::Finished : PollResult::Progress; });
  pool.submit_daemon_fn([running, stop](auto) {
    ++*running;
    return stop->load() ? PollResult::Finished : PollResult::Idle;
  });
  ASSERT_TRUE(varnok_testing::eventually([&] { return running->load() > 100; }));
  EXPECT_EQ(finishing->load(), 3);
  stop->store(true);  // the pool has no stop of its own; its worker parks once it has no daemon
}

}  // namespace
}  // namespace communication_core::transfer_engine
