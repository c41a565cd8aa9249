// Sync-to-async bridge: where it is allowed, what it refuses, how failures come back.
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/poll.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/runtime_context.h"
#include "varnok_util/run_async_from_sync.h"

namespace varnok_util {
namespace {

using namespace std::chrono_literals;
using varnok_framework::Runtime;
using varnok_framework::Task;

std::shared_ptr<Runtime> make_runtime(size_t workers = 2) {
  return Runtime::create(Runtime::Options{.name = "bridge-test", .worker_threads = workers});
}

Task<int> answer(std::atomic<bool>* polled) {
  polled->store(true);
  co_return 42;
}

enum class Outcome { Value, Misuse, Refused };

template <class T>
Outcome classify(const std::expected<T, SyncAsyncError>& r) {
  if (r) return Outcome::Value;
  if (r.error().is_misuse()) return Outcome::Misuse;
  EXPECT_NE(r.error().detail_text(), nullptr);
  EXPECT_NE(r.error().to_string().find("cannot block a worker thread"), std::string::npos)
      << r.error().to_string();
  return Outcome::Refused;
}

// The allowed/refused table: (where the bridge is called, what it yields, whether the future ran),
// the same for the bridge that runs the future on the calling thread.
TEST(SyncAsyncBridge, AllowedAndRefusedPlaces) {
  auto rt = make_runtime();
  auto other = make_runtime(1);
  struct Result {
    Outcome outcome;
    bool polled;
  };
  bool on_caller_thread = false;
  auto bridge_here = [&](Runtime& target) {
    std::atomic<bool> polled{false};
    auto r = on_caller_thread ? block_on_sync_async_bridge_inline(target, answer(&polled))
                              : block_on_sync_async_bridge(target, answer(&polled));
    if (r) {
      EXPECT_EQ(*r, 42);
    }
    return Result{classify(r), polled.load()};
  };
  auto on_worker = [&](bool allowed) {
    return rt->block_on([](auto bridge, bool allow, Runtime* target) -> Task<Result> {
      if (allow) co_return with_sync_async_bridge_allowed([&] { return bridge(*target); });
      co_return bridge(*target);
    }(bridge_here, allowed, other.get())).value();
  };
  auto in_guarded_blocking = [&] {
    return rt->block_on([](auto bridge, Runtime* target) -> Task<Result> {
      auto joined =
          co_await spawn_blocking_allow_sync_async_bridge([&] { return bridge(*target); });
      co_return joined.value();
    }(bridge_here, other.get())).value();
  };
  struct Case {
    const char* where;
    std::function<Result()> call;
    Outcome outcome;
    bool polled;
  } cases[] = {
      {"plain thread", [&] { return bridge_here(*rt); }, Outcome::Value, true},
      {"worker, count 0", [&] { return on_worker(false); }, Outcome::Misuse, false},
      {"worker, count raised", [&] { return on_worker(true); }, Outcome::Refused, false},
      {"guarded blocking closure", in_guarded_blocking, Outcome::Value, true},
      {"raw blocking closure",
       [&] {
         return rt->spawn_blocking([&] { return bridge_here(*other); }).join().value();
       },
       Outcome::Misuse, false},
      {"entered runtime context",
       [&] {
         auto enter = rt->enter();
         return bridge_here(*other);
       },
       Outcome::Misuse, false},
  };
  for (const bool inline_flavour : {false, true}) {
    on_caller_thread = inline_flavour;
    for (const auto& c : cases) {
      const Result r = c.call();
      EXPECT_EQ(r.outcome, c.outcome) << c.where << (inline_flavour ? ", inline" : "");
      EXPECT_EQ(r.polled, c.polled) << c.where << (inline_flavour ? ", inline" : "");
    }
  }
}

// A blocking closure that bridges a future which itself needs the blocking pool: the pool grows
// instead of deadlocking on the thread the closure holds.
TEST(SyncAsyncBridge, BridgeFromABlockingClosureCanUseThePoolAgain) {
  auto rt = make_runtime(1);
  auto result = rt->block_on([](Runtime* target) -> Task<int> {
    auto joined = co_await spawn_blocking_allow_sync_async_bridge([target] {
      return block_on_sync_async_bridge(*target, []() -> Task<int> {
        auto inner = co_await spawn_blocking_allow_sync_async_bridge([] { return 7; });
        co_return inner.value() * 6;
      }());
    });
    co_return joined.value().value();
  }(rt.get()));
  EXPECT_EQ(result.value(), 42);
}

// A bridge called from inside a future that a bridge drives: refused as on any worker thread.
TEST(SyncAsyncBridge, NestedBridgeIsRefused) {
  auto rt = make_runtime();
  auto nested = [](Runtime* target, bool allow) -> Task<Outcome> {
    std::atomic<bool> polled{false};
    auto inner = [&] { return block_on_sync_async_bridge(*target, answer(&polled)); };
    auto r = allow ? with_sync_async_bridge_allowed(inner) : inner();
    co_return classify(r);
  };
  EXPECT_EQ(block_on_sync_async_bridge(*rt, nested(rt.get(), false)).value(), Outcome::Misuse);
  EXPECT_EQ(block_on_sync_async_bridge(*rt, nested(rt.get(), true)).value(), Outcome::Refused);
}

// A task started from a plain thread may run on the first worker outside asio's loop, handed over
// while that worker spins: blocking there is refused as on any worker thread.
TEST(SyncAsyncBridge, TasksHandedToTheSpinningWorkerAreRefusedToo) {
  auto rt = make_runtime();
  auto other = make_runtime(1);
  int handed_over = 0;
  for (int i = 0; i < 20000 && handed_over < 20; ++i) {
    auto r = rt->block_on([](Runtime* target, int& handed_over) -> Task<std::optional<Outcome>> {
      if (!varnok_framework::detail::runs_handed_over_work()) co_return std::nullopt;
      ++handed_over;
      std::atomic<bool> polled{false};
      co_return classify(
          with_sync_async_bridge_allowed([&] { return block_on_sync_async_bridge(*target, answer(&polled)); }));
    }(other.get(), handed_over));
    ASSERT_TRUE(r.has_value());
    if (*r) EXPECT_EQ(**r, Outcome::Refused);
  }
  EXPECT_EQ(handed_over, 20);
}

TEST(SyncAsyncBridge, FailuresOfTheFutureComeBackAsErrors) {
  auto rt = make_runtime();
  auto formatted = block_on_sync_async_bridge(*rt, []() -> Task<int> {
    varnok_framework::panic(fmt::format("bad state {}", 7));
    co_return 0;
  }());
  ASSERT_FALSE(formatted);
  EXPECT_EQ(formatted.error().to_string(),
            "Async task bridge failed while driving the future to completion; detail: bad state 7");

  auto literal = block_on_sync_async_bridge(*rt, []() -> Task<void> {
    throw "literal text";
    co_return;
  }());
  ASSERT_FALSE(literal);
  EXPECT_EQ(*literal.error().detail_text(), "literal text");

  auto opaque = block_on_sync_async_bridge(*rt, []() -> Task<void> {
    throw 42;
    co_return;
  }());
  ASSERT_FALSE(opaque);
  EXPECT_EQ(opaque.error().detail_text(), nullptr);
  EXPECT_EQ(fmt::format("{}", opaque.error()),
            "Async task bridge failed while driving the future to completion");

  EXPECT_EQ(SyncAsyncError(SyncAsyncError::Misuse{}).to_string().rfind(
                "Sync-async bridge misuse: ", 0),
            0u);
}

TEST(SyncAsyncBridge, GuardsNestAndSaturateAtZero) {
  auto rt = make_runtime();
  auto enter = rt->enter();
  EXPECT_FALSE(ensure_sync_async_bridge_allowed());
  {
    BridgeAllowGuard outer;
    {
      BridgeAllowGuard inner;
      EXPECT_EQ(sync_async_bridge_allow_count(), 2u);
    }
    EXPECT_TRUE(ensure_sync_async_bridge_allowed());
  }
  EXPECT_FALSE(ensure_sync_async_bridge_allowed());
  EXPECT_THROW(with_sync_async_bridge_allowed([] { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(sync_async_bridge_allow_count(), 0u);
}

// A panic in a guarded closure reaches the join handle; pool threads keep no raised count; the
// closure of a dropped awaiting task runs to its end.
TEST(SyncAsyncBridge, GuardedBlockingSpawn) {
  auto rt = make_runtime();
  auto failed = rt->block_on([]() -> Task<std::expected<void, varnok_framework::JoinError>> {
    co_return co_await spawn_blocking_allow_sync_async_bridge(
        [] { varnok_framework::panic("closure broke"); });
  }());
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().kind, varnok_framework::JoinError::Kind::Panicked);
  EXPECT_NE(failed->error().message.find("closure broke"), std::string::npos);

  for (int i = 0; i < 4; ++i) {
    auto counts = rt->block_on([]() -> Task<std::uint32_t> {
      auto joined = co_await spawn_blocking_allow_sync_async_bridge(
          [] { return sync_async_bridge_allow_count(); });
      co_return joined.value();
    }());
    EXPECT_EQ(counts.value(), 1u);
  }

  // A waiter that gives up leaves the blocking job to run to its end; the job here ends only
  // once the test has seen the waiter give up.
  std::atomic<bool> finished{false};
  std::atomic<bool> released{false};
  auto cut_short = rt->block_on(varnok_framework::timeout(
      20ms, [](std::atomic<bool>* r, std::atomic<bool>* f) -> Task<void> {
        (void)co_await spawn_blocking_allow_sync_async_bridge([r, f] {
          (void)varnok_testing::eventually([r] { return r->load(); }, 30s, 1ms);
          f->store(true);
        });
      }(&released, &finished)));
  ASSERT_TRUE(cut_short);
  EXPECT_FALSE(cut_short->has_value());
  released.store(true);
  EXPECT_TRUE(varnok_testing::eventually([&] { return finished.load(); }));
}

}  // namespace
}  // namespace varnok_util
