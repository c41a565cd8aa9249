#include "communication_core/transfer/transfer_link_writer.h"

#include <gtest/gtest.h>

#include "testing/etcd_server.h"
#include "testing/poll.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/sync.h"

namespace communication_core::transfer {
namespace {

using varnok_framework::Task;
namespace etcd = varnok_framework::etcd;

const TransferLinkRecord kTcp{TransferLinkP2pState::direct(P2pTransportKind::Tcp),
                              TransferLinkTeState(4)};

TEST(TransferLinkWriterHandle, SelfReportsQueueNothing) {
  auto [handle, rx] = transfer_link_writer_queue(4);
  EXPECT_TRUE(handle.try_report_p2p("a", "a", kTcp));
  EXPECT_TRUE(handle.try_report_te("a", "a", kTcp));
  EXPECT_EQ(rx.len(), 0u);

  // An unknown p2p state and te code 0 queue the empty value.
  EXPECT_TRUE(handle.try_report_p2p("a", "b", TransferLinkRecord{}));
  EXPECT_TRUE(handle.try_report_te("a", "b", TransferLinkRecord{}));
  EXPECT_TRUE(handle.try_report_te("a", "c", kTcp));
  auto first = rx.try_recv();
  auto second = rx.try_recv();
  auto third = rx.try_recv();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->value, "");
  EXPECT_EQ(first->kind, TransferLinkKeyKind::P2p);
  EXPECT_EQ(second->value, "");
  EXPECT_EQ(second->kind, TransferLinkKeyKind::Te);
  EXPECT_EQ(third->value, "p2p_mode");
  EXPECT_EQ(third->to, "c");
}

TEST(TransferLinkWriterHandle, FullAndClosedQueuesRefuse) {
  auto [handle, rx] = transfer_link_writer_queue();
  for (size_t i = 0; i < kTransferLinkWriterQueueCapacity; ++i) {
    ASSERT_TRUE(handle.try_report_p2p("a", fmt::format("p{}", i), kTcp));
  }
  auto full = handle.try_report_p2p("a", "one-more", kTcp);
  ASSERT_FALSE(full);
  EXPECT_EQ(fmt::format("{}", full.error()),
            "Unreachable: transfer_link writer queue send failed: no available capacity");
  EXPECT_EQ(rx.len(), kTransferLinkWriterQueueCapacity);

  rx.close();
  auto closed = handle.try_report_te("a", "b", kTcp);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), TransferLinkError::unreachable(
                                "transfer_link writer queue send failed: channel closed"));
}

// Polls etcd until `key` holds `want` (and the lease), or the bound passes.
Task<bool> eventually_holds(etcd::Client client, std::string key, std::string want,
                            int64_t lease) {
  auto holds = [&]() -> Task<bool> {
    auto got = co_await client.range(key);
    co_return got && got->kvs.size() == 1 && got->kvs[0].value == want && got->kvs[0].lease == lease;
  };
  auto ok = co_await varnok_testing::eventually_async(holds, std::chrono::seconds(20),
                                                      std::chrono::milliseconds(50));
  co_return ok;
}

struct WriterFixture {
  std::shared_ptr<varnok_framework::Runtime> rt =
      varnok_framework::Runtime::create({.name = "links-writer", .worker_threads = 2});
  std::shared_ptr<varnok_framework::Notify> shutdown = std::make_shared<varnok_framework::Notify>();
  etcd::Client client;
  int64_t lease = 0;

  explicit WriterFixture(const std::string& endpoint)
      : client(*etcd::Client::connect({endpoint})) {
    lease = rt->block_on(client.lease_grant(60)).value()->id;
  }

  varnok_framework::JoinHandle<void> start(varnok_framework::Receiver<TransferLinkEtcdWrite> rx) {
    TransferLinkWriterTaskArgs args{.rx = std::move(rx),
                                    .etcd_client = [c = client] { return c; },
                                    .p2p_prefix = "/w/transfer_link/p2p",
                                    .te_prefix = "/w/transfer_link/te",
                                    .lease_id = lease,
                                    .wait_shutdown = [n = shutdown]() -> Task<void> {
                                      co_await n->notified();
                                    },
                                    .retry_min = std::chrono::milliseconds(100),
                                    .retry_max = std::chrono::milliseconds(400)};
    return rt->spawn(run_transfer_link_etcd_writer(std::move(args)));
  }

  bool holds(const std::string& key, const std::string& want) {
    auto r = rt->block_on(eventually_holds(client, key, want, lease));
    return r && *r;
  }
};

TEST(TransferLinkWriterTask, WritesUnderLeaseAndEndsWhenSendersGo) {
  WriterFixture f(varnok_testing::shared_etcd().endpoint());
  auto [handle, rx] = transfer_link_writer_queue();
  auto task = f.start(std::move(rx));
  ASSERT_TRUE(handle.try_report_p2p("a", "b", kTcp));
  ASSERT_TRUE(handle.try_report_te("a", "b", kTcp));
  ASSERT_TRUE(handle.try_report_p2p("a", "c", {TransferLinkP2pState::relay(), {}}));
  EXPECT_TRUE(f.holds("/w/transfer_link/p2p/a/b", "p2p+tcp"));
  EXPECT_TRUE(f.holds("/w/transfer_link/te/a/b", "p2p_mode"));
  EXPECT_TRUE(f.holds("/w/transfer_link/p2p/a/c", "p2p+relay"));

  { auto gone = std::move(handle); }
  EXPECT_TRUE(task.join().has_value());
}

TEST(TransferLinkWriterTask, EndsAtShutdown) {
  WriterFixture f(varnok_testing::shared_etcd().endpoint());
  auto [handle, rx] = transfer_link_writer_queue();
  auto task = f.start(std::move(rx));
  f.shutdown->notify_one();
  EXPECT_TRUE(task.join().has_value());
  EXPECT_FALSE(handle.try_report_p2p("a", "b", kTcp));
}

// A report whose put fails while etcd is down reaches etcd once it is back; a newer report of
// the same pair made meanwhile wins over the older one.
TEST(TransferLinkWriterTask, FailedPutsAreRetried) {
  auto server = varnok_testing::EtcdServer::start();
  WriterFixture f(server->endpoint());
  auto [handle, rx] = transfer_link_writer_queue();
  auto task = f.start(std::move(rx));
  ASSERT_TRUE(handle.try_report_p2p("a", "b", kTcp));
  ASSERT_TRUE(f.holds("/w/transfer_link/p2p/a/b", "p2p+tcp"));

  server->stop();
  ASSERT_TRUE(handle.try_report_p2p("a", "b", {TransferLinkP2pState::relay(), {}}));
  ASSERT_TRUE(handle.try_report_te("a", "b", kTcp));
  ASSERT_TRUE(handle.try_report_p2p("a", "b", TransferLinkRecord{}));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // several failed retries
  server->restart();

  EXPECT_TRUE(f.holds("/w/transfer_link/p2p/a/b", ""));
  EXPECT_TRUE(f.holds("/w/transfer_link/te/a/b", "p2p_mode"));
  f.shutdown->notify_one();
  EXPECT_TRUE(task.join().has_value());
}

}  // namespace
}  // namespace communication_core::transfer
