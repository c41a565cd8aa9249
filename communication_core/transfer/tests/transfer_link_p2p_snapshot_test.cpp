#include "communication_core/transfer/transfer_link_p2p_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>

#include "communication_core/transfer/transfer_link_record.h"
#include "testing/etcd_server.h"
#include "testing/poll.h"
#include "testing/process.h"
#include "varnok_framework/runtime.h"

namespace communication_core::transfer {
namespace {

using varnok_framework::Task;
namespace etcd = varnok_framework::etcd;

const std::string kPrefix = "/c/transfer_link/p2p";

TEST(TransferLinkP2pRules, PutsAndDeletes) {
  TransferLinkP2pGraph g;
  apply_transfer_link_p2p_put(g, kPrefix, kPrefix + "/a/b", "p2p+tcp");
  apply_transfer_link_p2p_put(g, kPrefix, kPrefix + "/a/c", "p2p");
  EXPECT_EQ(g, (TransferLinkP2pGraph{{"a", {"b", "c"}}}));

  apply_transfer_link_p2p_put(g, kPrefix, kPrefix + "/a/b", "p2p+relay");
  EXPECT_EQ(g, (TransferLinkP2pGraph{{"a", {"c"}}}));
  apply_transfer_link_p2p_put(g, kPrefix, kPrefix + "/a/b", "p2p+tcp");
  EXPECT_EQ(g, (TransferLinkP2pGraph{{"a", {"b", "c"}}}));
  apply_transfer_link_p2p_put(g, kPrefix, kPrefix + "/a/b", "");  // unknown
  remove_transfer_link_p2p_edge(g, kPrefix, kPrefix + "/a/c");
  EXPECT_TRUE(g.empty());  // the last edge takes a with it

  apply_transfer_link_p2p_put(g, kPrefix, kPrefix + "/a/b", "p2p+ice");
  apply_transfer_link_p2p_put(g, kPrefix, kPrefix + "/x/y", "p2p");
  for (const char* bad : {"\xff\xfe", "p2p+bogus"}) {
    apply_transfer_link_p2p_put(g, kPrefix, kPrefix + "/x/y", bad);  // removes x -> y
  }
  apply_transfer_link_p2p_put(g, kPrefix, kPrefix + "/a/b/c", "p2p");  // skipped
  apply_transfer_link_p2p_put(g, kPrefix, kPrefix + "X/a/z", "p2p");   // sibling prefix, skipped
  remove_transfer_link_p2p_edge(g, kPrefix, kPrefix + "/a");            // skipped
  remove_transfer_link_p2p_edge(g, kPrefix, kPrefix + "/q/r");          // absent, no change
  EXPECT_EQ(g, (TransferLinkP2pGraph{{"a", {"b"}}}));
}

etcd::WatchEvent put_event(std::string key, std::string value, int64_t rev) {
  etcd::WatchEvent e;
  e.kv.key = std::move(key);
  e.kv.value = std::move(value);
  e.kv.mod_revision = rev;
  return e;
}

// During catch-up etcd stamps every response with its current revision, ahead of the events
// delivered so far: only the events may advance the revision, or a restart would skip the rest.
TEST(TransferLinkP2pRules, WatchResponseAdvancesByEventsNotHeader) {
  TransferLinkP2pSnapshotState s;
  s.revision = 10;
  etcd::WatchResponse batch;
  batch.header.revision = 5000;
  batch.events.push_back(put_event(kPrefix + "/a/old", "p2p", 9));  // seen before a restart
  batch.events.push_back(put_event(kPrefix + "/a/b", "p2p", 11));
  batch.events.push_back(put_event(kPrefix + "/a/c", "p2p", 1010));
  apply_transfer_link_p2p_watch_response(s, kPrefix, batch);
  EXPECT_EQ(s.revision, 1010);
  EXPECT_EQ(s.graph, (TransferLinkP2pGraph{{"a", {"b", "c"}}}));

  etcd::WatchResponse del;
  del.header.revision = 5000;
  etcd::WatchEvent d;
  d.type = etcd::WatchEvent::Type::Delete;
  d.kv.key = kPrefix + "/a/b";
  d.kv.mod_revision = 1010;  // not above the state's revision: replay, skipped
  del.events.push_back(d);
  apply_transfer_link_p2p_watch_response(s, kPrefix, del);
  EXPECT_EQ(s.graph, (TransferLinkP2pGraph{{"a", {"b", "c"}}}));
  del.events[0].kv.mod_revision = 1011;
  apply_transfer_link_p2p_watch_response(s, kPrefix, del);
  EXPECT_EQ(s.graph, (TransferLinkP2pGraph{{"a", {"c"}}}));
  EXPECT_EQ(s.revision, 1011);

  // A progress notification may come while the watch still catches up: it moves nothing.
  etcd::WatchResponse progress;
  progress.header.revision = 4000;
  apply_transfer_link_p2p_watch_response(s, kPrefix, progress);
  EXPECT_EQ(s.revision, 1011);
}

TEST(TransferLinkP2pRules, JitteredDelayBounds) {
  using std::chrono::milliseconds;
  const std::pair<milliseconds, std::pair<int64_t, int64_t>> cases[] = {
      {milliseconds(250), {125, 249}}, {milliseconds(30000), {15000, 29999}},
      {milliseconds(3), {1, 2}},       {milliseconds(1), {1, 1}},
      {milliseconds(0), {1, 1}}};
  for (const auto& [base, range] : cases) {
    for (int i = 0; i < 200; ++i) {
      const auto d = jittered_transfer_link_watch_restart_delay(base).count();
      ASSERT_GE(d, range.first) << base.count();
      ASSERT_LE(d, range.second) << base.count();
    }
  }
}

// ---- against a real etcd -----------------------------------------------------------------------

struct Cluster {
  std::shared_ptr<varnok_framework::Runtime> rt =
      varnok_framework::Runtime::create({.name = "links-watch", .worker_threads = 4});
  std::string endpoint;
  etcd::Client client;
  std::string prefix;

  Cluster(std::string ep, std::string name)
      : endpoint(std::move(ep)),
        client(*etcd::Client::connect({endpoint})),
        prefix(transfer_link_p2p_prefix(name)) {}

  std::string key(std::string_view from, std::string_view to) const {
    return transfer_link_key(prefix, from, to);
  }

  // Many puts, 16 at a time; each put is its own revision. Puts of one key keep their order.
  void put_many(const std::vector<std::pair<std::string, std::string>>& kvs) {
    constexpr size_t kWorkers = 16;
    std::vector<std::vector<std::pair<std::string, std::string>>> shards(kWorkers);
    for (const auto& kv : kvs) shards[std::hash<std::string>{}(kv.first) % kWorkers].push_back(kv);
    std::vector<varnok_framework::JoinHandle<bool>> workers;
    for (auto& shard : shards) {
      workers.push_back(rt->spawn(
          [](etcd::Client c, std::vector<std::pair<std::string, std::string>> items) -> Task<bool> {
            for (const auto& [k, v] : items) {
              bool done = false;
              for (int attempt = 0; attempt < 100 && !done; ++attempt) {
                auto put = co_await c.put(k, v);
                done = put.has_value();
                if (!done) co_await varnok_framework::sleep_for(std::chrono::milliseconds(100));
              }
              if (!done) co_return false;
            }
            co_return true;
          }(client, std::move(shard))));
    }
    for (auto& w : workers) {
      auto ok = w.join();
      ASSERT_TRUE(ok && *ok);
    }
  }

  int64_t current_revision() {
    auto r = rt->block_on(client.range("/"));
    return r.value()->header.revision;
  }

  void etcdctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/etcdctl", "--endpoints=" + endpoint};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = varnok_testing::ChildProcess::spawn(argv, {"ETCDCTL_API=3"});
    auto status = child.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(*status, 0);
  }

  TransferLinkDirectEdges fetch(const TransferLinkP2pSnapshotSource& source) {
    auto r = rt->block_on(source.fetch_direct_edges());
    EXPECT_TRUE(r.has_value());
    if (!r || !*r) return {};
    return **r;
  }

  // Pulls the graph until it equals `want`, within a bound.
  ::testing::AssertionResult converges(const TransferLinkP2pSnapshotSource& source,
                                       const TransferLinkDirectEdges& want) {
    TransferLinkDirectEdges got;
    if (varnok_testing::eventually([&] { return (got = fetch(source)) == want; }, std::chrono::seconds(30),
                                   std::chrono::milliseconds(50)))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "graph has " << got.size() << " froms, want "
                                         << want.size();
  }
};

TEST(TransferLinkP2pSource, LoadsPagesAndFollowsEtcdctlEdits) {
  Cluster c(varnok_testing::shared_etcd().endpoint(), "pages");
  // 1500 direct links (two pages and more), with records the graph leaves out.
  std::vector<std::pair<std::string, std::string>> kvs;
  TransferLinkDirectEdges want;
  for (int i = 0; i < 1500; ++i) {
    const std::string from = fmt::format("m{:02}", i % 30), to = fmt::format("p{:04}", i);
    kvs.emplace_back(c.key(from, to), i % 2 ? "p2p+tcp" : "p2p+ice");
    want[from].push_back(to);
  }
  kvs.emplace_back(c.key("r", "s"), "p2p+relay");
  kvs.emplace_back(c.key("u", "v"), "");
  kvs.emplace_back(c.key("bad", "value"), "p2p+nope");
  kvs.emplace_back(c.prefix + "X/a/b", "p2p");  // a sibling prefix
  kvs.emplace_back(c.key("a", "b") + "/c", "p2p");
  c.put_many(kvs);

  TransferLinkP2pSnapshotSource source(c.client, c.prefix);
  EXPECT_EQ(c.fetch(source), want);
  EXPECT_EQ(source.stats().loads, 1u);

  c.etcdctl({"put", c.key("r", "s"), "p2p+tcp"});
  want["r"] = {"s"};
  EXPECT_TRUE(c.converges(source, want));
  c.etcdctl({"put", c.key("m00", "p0000"), "p2p+relay"});
  want["m00"].erase(want["m00"].begin());
  EXPECT_TRUE(c.converges(source, want));
  c.etcdctl({"del", c.key("r", "s")});
  want.erase("r");
  EXPECT_TRUE(c.converges(source, want));
  c.etcdctl({"del", "--prefix", c.key("m01", "")});
  want.erase("m01");
  EXPECT_TRUE(c.converges(source, want));
  EXPECT_EQ(source.stats().loads, 1u);
}

// While the watch is down (etcd stopped long enough for its back-off to grow), more than 1000
// revisions are written; the reopened watch catches up over several responses without a skip.
// Then a compaction past the watch's revision forces a full reload.
TEST(TransferLinkP2pSource, CatchesUpAfterOutageAndResyncsAfterCompaction) {
  auto server = varnok_testing::EtcdServer::start();
  Cluster c(server->endpoint(), "outage");
  TransferLinkP2pSnapshotSource source(c.client, c.prefix);
  c.rt->block_on(c.client.put(c.key("a", "b"), "p2p"));
  TransferLinkDirectEdges want{{"a", {"b"}}};
  EXPECT_EQ(c.fetch(source), want);

  server->stop();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  server->restart();
  std::vector<std::pair<std::string, std::string>> kvs;
  for (int i = 0; i < 1200; ++i) {
    // Each pair is rewritten: the last value must win, whatever the response boundaries.
    const std::string to = fmt::format("t{:03}", i % 400);
    kvs.emplace_back(c.key("a", to), i < 800 ? "p2p+relay" : "p2p+tcp");
  }
  for (int i = 0; i < 400; ++i) want["a"].push_back(fmt::format("t{:03}", i));
  c.put_many(kvs);
  EXPECT_TRUE(c.converges(source, want));

  server->stop();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  server->restart();
  const uint64_t loads_before = source.stats().loads;
  c.put_many({{c.key("a", "b"), "p2p+relay"}, {c.key("z", "y"), "p2p+quic"}});
  ASSERT_TRUE(c.rt->block_on(c.client.compact(c.current_revision())).value().has_value());
  want["a"].erase(want["a"].begin());  // "b" sorts before "t..."
  want["z"] = {"y"};
  EXPECT_TRUE(c.converges(source, want));
  EXPECT_GT(source.stats().loads, loads_before);
}

}  // namespace
}  // namespace communication_core::transfer
