#include "varnok_framework/etcd/client.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "testing/etcd_server.h"
#include "testing/poll.h"
#include "varnok_framework/etcd/tests/io_threads.h"

namespace varnok_framework::etcd {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::IoThreads;
using testing::sleep_ms;
using Op = Compare::Op;

Client shared_client() {
  auto c = Client::connect({varnok_testing::shared_etcd().endpoint()});
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Fails the test from inside a coroutine (gtest's ASSERT_* return, which a coroutine cannot).
#define CO_ASSERT(cond) \
  if (!(cond)) throw std::runtime_error("assertion failed: " #cond)

template <class T>
T ok(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().chain());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

TEST(EtcdClient, RangePutDelete) {
  IoThreads io;
  Client c = shared_client();
  io.run([](Client c) -> boost::asio::awaitable<void> {
    const std::string p = "/test/kv/";
    auto first = ok(co_await c.put(p + "a", "1"));
    ok(co_await c.put(p + "b", "2"));
    auto replaced = ok(co_await c.put(p + "a", "3", PutOptions().with_prev_kv()));
    CO_ASSERT(replaced.prev_kv.has_value());
    EXPECT_EQ(replaced.prev_kv->value, "1");

    auto all = ok(co_await c.range(p, RangeOptions().with_prefix()));
    CO_ASSERT(all.kvs.size() == 2u);
    EXPECT_EQ(all.kvs[0].key, p + "a");
    EXPECT_EQ(all.kvs[0].value, "3");
    EXPECT_EQ(all.kvs[0].version, 2);
    EXPECT_EQ(all.count, 2);

    auto limited = ok(co_await c.range(p, RangeOptions().with_prefix().with_limit(1)));
    EXPECT_EQ(limited.kvs.size(), 1u);
    EXPECT_TRUE(limited.more);
    auto keys = ok(co_await c.range(p, RangeOptions().with_prefix().with_keys_only()));
    EXPECT_EQ(keys.kvs[1].value, "");
    auto counted = ok(co_await c.range(p, RangeOptions().with_prefix().with_count_only()));
    EXPECT_TRUE(counted.kvs.empty());
    EXPECT_EQ(counted.count, 2);
    auto old = ok(co_await c.range(p + "a", RangeOptions().with_revision(first.header.revision)));
    EXPECT_EQ(old.kvs.at(0).value, "1");

    auto gone = ok(co_await c.del(p, DeleteOptions().with_prefix().with_prev_kv()));
    EXPECT_EQ(gone.deleted, 2);
    EXPECT_EQ(gone.prev_kvs.size(), 2u);
    EXPECT_TRUE(ok(co_await c.range(p, RangeOptions().with_prefix())).kvs.empty());
  }(c));
}

TxnRequest create_or_read(const std::string& k, std::string v) {
  return TxnRequest()
      .when(Compare::create_revision(k, Op::Equal, 0))
      .then(TxnOp::put(k, std::move(v)))
      .otherwise(TxnOp::range(k));
}

// Compares on a key holding "first" at version 1, and whether each holds.
std::vector<std::pair<Compare, bool>> compare_cases(const std::string& k, int64_t mod_revision) {
  return {
      {Compare::value(k, Op::Equal, "first"), true},
      {Compare::value(k, Op::Equal, "firs"), false},
      {Compare::value(k, Op::NotEqual, "x"), true},
      {Compare::version(k, Op::Equal, 1), true},
      {Compare::version(k, Op::Greater, 1), false},
      {Compare::mod_revision(k, Op::Equal, mod_revision), true},
      {Compare::mod_revision(k, Op::Less, mod_revision), false},
      {Compare::create_revision(k, Op::Greater, 0), true},
      {Compare::lease(k, Op::Equal, 0), true},
  };
}

TEST(EtcdClient, TxnComparesAndBranches) {
  IoThreads io;
  io.run([](Client c) -> boost::asio::awaitable<void> {
    const std::string k = "/test/txn/k";
    ok(co_await c.del(k));
    // Create-if-absent: the first wins, the second takes the failure branch and reads.
    auto won = ok(co_await c.txn(create_or_read(k, "first")));
    EXPECT_TRUE(won.succeeded);
    CO_ASSERT(won.responses.size() == 1u);
    EXPECT_TRUE(std::holds_alternative<PutResponse>(won.responses[0]));
    auto lost = ok(co_await c.txn(create_or_read(k, "second")));
    EXPECT_FALSE(lost.succeeded);
    EXPECT_EQ(std::get<RangeResponse>(lost.responses.at(0)).kvs.at(0).value, "first");

    auto kv = ok(co_await c.range(k)).kvs.at(0);
    auto cases = compare_cases(k, kv.mod_revision);
    for (auto& [cmp, holds] : cases) {
      const int target = static_cast<int>(cmp.target);
      auto r = ok(co_await c.txn(TxnRequest().when(std::move(cmp))));
      EXPECT_EQ(r.succeeded, holds) << "compare on target " << target;
    }
    auto removed = ok(co_await c.txn(
        TxnRequest().when(Compare::value(k, Op::Equal, "first")).then(TxnOp::del(k))));
    EXPECT_EQ(std::get<DeleteResponse>(removed.responses.at(0)).deleted, 1);
  }(shared_client()));
}

TEST(EtcdClient, LeaseGrantKeepAliveExpiry) {
  IoThreads io;
  io.run([](Client c) -> boost::asio::awaitable<void> {
    const std::string k = "/test/lease/k";
    auto lease = ok(co_await c.lease_grant(2));
    EXPECT_GT(lease.id, 0);
    ok(co_await c.put(k, "v", PutOptions().with_lease(lease.id)));
    auto ttl = ok(co_await c.lease_time_to_live(lease.id, true));
    EXPECT_EQ(ttl.granted_ttl, 2);
    EXPECT_EQ(ttl.keys, std::vector<std::string>{k});
    auto leases = ok(co_await c.lease_leases());
    EXPECT_NE(std::find(leases.begin(), leases.end(), lease.id), leases.end());

    // Kept alive past several TTLs, the key stays.
    auto stream = ok(co_await c.lease_keep_alive(lease.id));
    for (int i = 0; i < 5; ++i) {
      auto renewed = ok(co_await stream.keep_alive());
      EXPECT_EQ(renewed.id, lease.id);
      EXPECT_GT(renewed.ttl, 0);
      co_await sleep_ms(1000);
    }
    EXPECT_EQ(ok(co_await c.range(k)).kvs.size(), 1u);

    // Left alone, it expires and takes the key with it.
    auto expired = co_await varnok_testing::eventually_async(
        [&]() -> boost::asio::awaitable<bool> { co_return ok(co_await c.range(k)).kvs.empty(); },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    EXPECT_TRUE(expired);
    EXPECT_LE(ok(co_await stream.keep_alive()).ttl, 0);
    EXPECT_EQ(ok(co_await c.lease_time_to_live(lease.id)).ttl, -1);
  }(shared_client()));
}

TEST(EtcdClient, LeaseRevokeRemovesKeys) {
  IoThreads io;
  io.run([](Client c) -> boost::asio::awaitable<void> {
    const std::string k = "/test/lease/revoked";
    auto revoked = ok(co_await c.lease_grant(30));
    ok(co_await c.put(k, "v", PutOptions().with_lease(revoked.id)));
    ok(co_await c.lease_revoke(revoked.id));
    EXPECT_TRUE(ok(co_await c.range(k)).kvs.empty());
    auto bad = co_await c.lease_revoke(revoked.id);
    CO_ASSERT(!bad.has_value());
    EXPECT_EQ(bad.error().kind(), EtcdErrorKind::Rpc);
  }(shared_client()));
}

TEST(EtcdClient, WatchPutsDeletesAndCancel) {
  IoThreads io;
  io.run([](Client c) -> boost::asio::awaitable<void> {
    const std::string p = "/test/watch/";
    auto w = ok(co_await c.watch(p, WatchOptions().with_prefix().with_prev_kv()));
    ok(co_await c.put(p + "a", "1"));
    ok(co_await c.put(p + "a", "2"));
    ok(co_await c.del(p + "a"));
    ok(co_await c.put("/test/watchX", "outside"));
    std::vector<WatchEvent> events;
    while (events.size() < 3) {
      auto r = ok(co_await w.next());
      for (auto& e : r.events) events.push_back(std::move(e));
    }
    CO_ASSERT(events.size() == 3u);
    EXPECT_EQ(events[0].type, WatchEvent::Type::Put);
    EXPECT_EQ(events[0].kv.value, "1");
    EXPECT_EQ(events[1].prev_kv->value, "1");
    EXPECT_EQ(events[2].type, WatchEvent::Type::Delete);
    EXPECT_EQ(events[2].kv.key, p + "a");
    EXPECT_EQ(events[2].kv.value, "");

    ok(co_await w.request_progress());
    auto progress = ok(co_await w.next());
    EXPECT_TRUE(progress.events.empty());
    EXPECT_GT(progress.header.revision, 0);

    ok(co_await w.cancel());
    auto end = co_await w.next();
    CO_ASSERT(!end.has_value());
    EXPECT_EQ(end.error().kind(), EtcdErrorKind::WatchCanceled);
  }(shared_client()));
}

TEST(EtcdClient, WatchFromCompactedRevisionAndRestart) {
  IoThreads io;
  io.run([](Client c) -> boost::asio::awaitable<void> {
    const std::string k = "/test/compact/k";
    auto first = ok(co_await c.put(k, "1"));
    ok(co_await c.put(k, "2"));
    auto last = ok(co_await c.put(k, "3"));
    ok(co_await c.compact(last.header.revision));

    auto w = ok(co_await c.watch(k, WatchOptions().with_start_revision(first.header.revision)));
    auto r = co_await w.next();
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().kind(), EtcdErrorKind::Compacted);
    EXPECT_EQ(r.error().compact_revision(), last.header.revision);

    // Restarting at the compact revision replays what is left.
    auto again = ok(co_await c.watch(k, WatchOptions().with_start_revision(r.error().compact_revision())));
    auto replay = ok(co_await again.next());
    CO_ASSERT(replay.events.size() == 1u);
    EXPECT_EQ(replay.events[0].kv.value, "3");
  }(shared_client()));
}

TEST(EtcdClient, CancellingAPendingWatchAndAUnaryCall) {
  IoThreads io;
  io.run([](Client c) -> boost::asio::awaitable<void> {
    auto w = ok(co_await c.watch("/test/cancel/quiet"));
    auto start = std::chrono::steady_clock::now();
    auto raced = co_await (w.next() || sleep_ms(200));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A lock held elsewhere makes Lock wait on the server; the time limit must end that call.
    auto lease = ok(co_await c.lease_grant(30));
    auto held = ok(co_await c.lock("/test/cancel/lock", lease.id));
    start = std::chrono::steady_clock::now();
    auto other = ok(co_await c.lease_grant(30));
    auto waited = co_await (c.lock("/test/cancel/lock", other.id) || sleep_ms(300));
    EXPECT_EQ(waited.index(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ok(co_await c.unlock(held.key));
    // The cancelled attempt left no waiter behind: the next one gets the lock at once.
    auto retaken = co_await (c.lock("/test/cancel/lock", other.id) || sleep_ms(5000));
    CO_ASSERT(retaken.index() == 0);
    ok(co_await c.unlock(ok(std::move(std::get<0>(retaken))).key));
    ok(co_await c.lease_revoke(lease.id));
    ok(co_await c.lease_revoke(other.id));
  }(shared_client()));
}

TEST(EtcdClient, SurvivesEtcdStopAndStart) {
  auto server = varnok_testing::EtcdServer::start();
  IoThreads io;
  auto c = ok(Client::connect({server->url()}));
  auto w = io.run([](Client c) -> AsyncResult<Watcher> {
    ok(co_await c.put("/test/restart/k", "1"));
    co_return co_await c.watch("/test/restart/", WatchOptions().with_prefix());
  }(c));
  CO_ASSERT(w.has_value());
  server->stop();
  auto broken = io.run(w->next());
  CO_ASSERT(!broken.has_value());
  EXPECT_TRUE(broken.error().is_reconnectable()) << broken.error().chain();
  auto down = io.run(c.range("/test/restart/k"));
  CO_ASSERT(!down.has_value());
  EXPECT_TRUE(down.error().is_reconnectable()) << down.error().chain();

  server->restart();
  io.run([](Client c) -> boost::asio::awaitable<void> {
    // The channel reconnects by itself; give it a bounded number of tries.
    Result<Watcher> again = std::unexpected(EtcdError(EtcdErrorKind::Message, "not tried"));
    (void)co_await varnok_testing::eventually_async(
        [&]() -> boost::asio::awaitable<bool> {
          again = co_await c.watch("/test/restart/", WatchOptions().with_prefix());
          co_return again.has_value();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    auto w = ok(std::move(again));
    ok(co_await c.put("/test/restart/k", "2"));
    auto r = ok(co_await w.next());
    EXPECT_EQ(r.events.at(0).kv.value, "2");
  }(c));
}

TEST(EtcdClient, UnreachableEndpointFailsCalls) {
  IoThreads io;
  auto c = ok(Client::connect({"127.0.0.1:" + std::to_string(varnok_testing::pick_free_port())}));
  auto r = io.run(c.range("k"));
  CO_ASSERT(!r.has_value());
  EXPECT_EQ(r.error().grpc_code(), 14);
  EXPECT_TRUE(r.error().is_reconnectable());
}

}  // namespace
}  // namespace varnok_framework::etcd
