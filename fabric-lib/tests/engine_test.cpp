// The fabric engine and the transfer engine end to end over loopback domains: two engines on one
// fabric, A writing into and sending to B.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "fabric-lib/transfer_engine.h"
#include "testing/poll.h"
#include "varnok_framework/runtime.h"

namespace fabric_lib {
namespace {

using loopback::LoopbackDomainInfo;
using loopback::LoopbackFabric;
using varnok_framework::Runtime;
using varnok_framework::Task;

Worker loopback_worker(const std::shared_ptr<LoopbackFabric>& fabric, size_t domains = 1) {
  Worker w;
  for (size_t i = 0; i < domains; ++i) w.domains.emplace_back(LoopbackDomainInfo{fabric, "lo" + std::to_string(i), 1});
  return w;
}

std::string error_text(const auto& r) { return r ? "ok" : r.error().to_string(); }

TEST(FabricEngineTest, RoutesRegistrationsAndTransfersByRegion) {
  auto fabric = LoopbackFabric::create();
  std::vector<std::pair<uint8_t, Worker>> workers;
  workers.emplace_back(5, loopback_worker(fabric));
  workers.emplace_back(3, loopback_worker(fabric));
  auto engine = FabricEngine::create(std::move(workers), nullptr).value();
  EXPECT_EQ(engine->num_workers(), 2u);
  EXPECT_EQ(engine->main_address(), engine->workers().at(5).domain_addresses[0]);  // list order, not key order
  std::vector<uint8_t> buf(256);
  const auto ptr = reinterpret_cast<uint64_t>(buf.data());
  ASSERT_EQ(engine->register_memory_local(ptr, buf.size(), HostDevice{}).value(), ptr);
  EXPECT_TRUE(engine->register_memory_local(ptr, buf.size(), HostDevice{}));  // twice: one entry
  FabricLibError err = FabricLibError::custom("");
  EXPECT_EQ(engine->get_worker_by_mr(ptr, &err), &engine->workers().at(3));
  EXPECT_EQ(error_text(engine->register_memory_local(ptr, 8, CudaDevice{0})), "FabricLibError: Worker not found");
  EXPECT_TRUE(engine->unregister_memory(ptr));
  EXPECT_EQ(error_text(engine->unregister_memory(ptr)), "FabricLibError: Invalid memory region");
  EXPECT_EQ(error_text(engine->submit_transfer(1, SingleTransferRequest{std::nullopt, ptr, 0, 8, {}, 0, PinnedDomain{0}},
                                               std::nullopt)),
            "FabricLibError: Invalid memory region");
  EXPECT_TRUE(engine->submit_transfer(2, BarrierTransferRequest{{}, 1, PinnedDomain{0}}, std::nullopt));

  std::vector<std::pair<uint8_t, Worker>> one;
  one.emplace_back(0, loopback_worker(fabric));
  auto single = FabricEngine::create(std::move(one), nullptr).value();
  EXPECT_EQ(error_text(single->register_memory_local(ptr, 8, CudaDevice{3})),
            "cuda support is disabled in host-only fabric-lib build");
}

TEST(FabricEngineTest, RefusesEmptyAndRepeatedWorkerLists) {
  auto fabric = LoopbackFabric::create();
  EXPECT_EQ(error_text(FabricEngine::create({}, nullptr)), "FabricLibError: The fabric engine needs at least one worker");
  std::vector<std::pair<uint8_t, Worker>> twice;
  twice.emplace_back(1, loopback_worker(fabric));
  twice.emplace_back(1, loopback_worker(fabric));
  EXPECT_EQ(error_text(FabricEngine::create(std::move(twice), nullptr)), "FabricLibError: Worker keys must be distinct");
  std::vector<std::pair<uint8_t, Worker>> failing;
  failing.emplace_back(1, loopback_worker(fabric));
  failing.emplace_back(2, Worker{{LoopbackDomainInfo{fabric, "bad", 1}}, {}});
  fabric->fail_open_of("bad");
  EXPECT_EQ(error_text(FabricEngine::create(std::move(failing), nullptr)), "DomainError: injected open failure of bad");
  EXPECT_EQ(fabric->open_domains(), 0u);
}

struct Engines : ::testing::Test {
  std::shared_ptr<LoopbackFabric> fabric = LoopbackFabric::create();
  std::shared_ptr<TransferEngine> a = make(2), b = make(2);
  std::shared_ptr<Runtime> rt = Runtime::create({.name = "fabric-test", .worker_threads = 2});
  std::vector<uint8_t> src = std::vector<uint8_t>(1 << 20), dst = std::vector<uint8_t>(1 << 20);
  MemoryRegionHandle src_mr = 0;
  MemoryRegionDescriptor dst_desc;

  std::shared_ptr<TransferEngine> make(size_t domains) {
    std::vector<std::pair<uint8_t, Worker>> w;
    w.emplace_back(0, loopback_worker(fabric, domains));
    return TransferEngine::create(std::move(w), std::make_shared<KnownPeers>()).value();
  }
  void SetUp() override {
    std::iota(src.begin(), src.end(), uint8_t{3});
    src_mr = a->register_memory_local(reinterpret_cast<uint64_t>(src.data()), src.size()).value();
    dst_desc = b->register_memory_allow_remote(reinterpret_cast<uint64_t>(dst.data()), dst.size()).value().second;
  }
  void TearDown() override {
    a->stop();
    b->stop();
    rt->shutdown();
  }
  TransferRequest single(uint64_t offset, uint64_t len) {
    return SingleTransferRequest{std::nullopt, src_mr, offset, len, dst_desc, offset, RoundRobinSharded{2}};
  }
  FabricResult<void> run(Task<FabricResult<void>> task) { return rt->block_on(std::move(task)).value(); }
};

TEST_F(Engines, AsyncTransfersFromACoroutineCompleteOnTheCallbackThread) {
  auto many = [this]() -> Task<FabricResult<void>> {
    for (uint64_t i = 0; i < 16; ++i) {
      auto r = co_await a->submit_transfer_async(single(i * 65536, 65536));
      if (!r) co_return r;
    }
    co_return FabricResult<void>{};
  };
  EXPECT_EQ(error_text(run(many())), "ok");
  EXPECT_EQ(src, dst);

  std::atomic<bool> on_callback_thread{false};
  std::atomic<bool> done{false};
  ASSERT_TRUE(a->submit_transfer(single(0, 64), TransferCallback{[&]() -> CallbackResult {
                                                                    char name[16] = {};
                                                                    ::pthread_getname_np(::pthread_self(), name, sizeof(name));
                                                                    on_callback_thread = std::string(name) == "tx_engine_callb";
                                                                    done = true;
                                                                    return {};
                                                                  },
                                                                  [](FabricLibError) -> CallbackResult { return {}; }}));
  ASSERT_TRUE(varnok_testing::eventually([&] { return done.load(); }));
  EXPECT_TRUE(on_callback_thread.load());
}

TEST_F(Engines, AsyncTransferResolvesToItsFailure) {
  EXPECT_EQ(error_text(run(a->submit_transfer_async(SingleTransferRequest{std::nullopt, 0x10, 0, 8, dst_desc, 0,
                                                                           PinnedDomain{0}}))),
            "FabricLibError: Invalid memory region");
  fabric->fail_next_writes(1);
  EXPECT_EQ(error_text(run(a->submit_transfer_async(single(0, 64)))), "Libfabric CompletionError: injected write failure");
  EXPECT_EQ(error_text(run(a->submit_transfer_async(single(0, 64)))), "ok");
}

TEST_F(Engines, ManyThreadsSubmitAtOnce) {
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const uint64_t off = uint64_t(t * 200 + i) * 1024;
        auto r = a->submit_transfer(single(off, 1024), TransferCallback{[&]() -> CallbackResult {
                                                                           ++done;
                                                                           return {};
                                                                         },
                                                                         [](FabricLibError) -> CallbackResult { return {}; }});
        ASSERT_TRUE(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(varnok_testing::eventually([&] { return done.load() == 800; }));
  EXPECT_TRUE(std::equal(src.begin(), src.begin() + 800 * 1024, dst.begin()));
}

TEST_F(Engines, BouncingReceivesDeliverTheirSlotAndArePostedAgain) {
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<int> errors{0};
  ASSERT_TRUE(b->submit_bouncing_recvs(
      64, 4,
      std::make_shared<std::function<CallbackResult(std::span<const std::byte>)>>([&](std::span<const std::byte> bytes) {
        std::lock_guard lock(mu);
        got.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return CallbackResult{};
      }),
      std::make_shared<std::function<CallbackResult(const FabricLibError&)>>([&](const FabricLibError&) {
        ++errors;
        return CallbackResult{};
      })));
  std::vector<std::string> messages;
  for (int i = 0; i < 10; ++i) messages.push_back("message " + std::to_string(i));
  for (const auto& m : messages) {
    std::memcpy(src.data(), m.data(), m.size());
    EXPECT_EQ(error_text(run(a->submit_send_async(b->main_address(), reinterpret_cast<uint64_t>(src.data()), m.size(), src_mr))),
              "ok");
  }
  ASSERT_TRUE(varnok_testing::eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == messages.size();
  }));
  EXPECT_EQ(got, messages);  // ten messages through four slots: every slot was posted again

  // A message larger than a slot fails the slot that met it: on_error once, never posted again.
  EXPECT_EQ(error_text(run(a->submit_send_async(b->main_address(), reinterpret_cast<uint64_t>(src.data()), 100, src_mr))),
            "Libfabric CompletionError: message larger than the receive buffer");
  ASSERT_TRUE(varnok_testing::eventually([&] { return errors.load() == 1; }));
  b->stop();  // the remaining slots end here, while what their callbacks use still exists
  EXPECT_EQ(errors.load(), 4);
}

TEST_F(Engines, ACallbackErrorEndsOnlyWhatDependsOnIt) {
  std::atomic<int> errors{0};
  std::atomic<int> received{0};
  std::vector<uint8_t> slot(64);
  const auto slot_mr = b->register_memory_local(reinterpret_cast<uint64_t>(slot.data()), slot.size()).value();
  ASSERT_TRUE(b->submit_recv(
      slot_mr, slot_mr, slot.size(),
      [&](uint64_t) -> CallbackResult {
        ++received;
        return std::unexpected(std::string("cannot take it"));
      },
      [&](FabricLibError e) -> CallbackResult {
        errors += e.to_string() == "FabricLibError: Receive callback failed: cannot take it";
        return {};
      }));
  ASSERT_TRUE(a->submit_transfer(single(0, 64), TransferCallback{[]() -> CallbackResult {
                                                                    return std::unexpected(std::string("done, but unhappy"));
                                                                  },
                                                                  [](FabricLibError) -> CallbackResult { return {}; }}));
  EXPECT_EQ(error_text(run(a->submit_send_async(b->main_address(), src_mr, 8, src_mr))), "ok");
  ASSERT_TRUE(varnok_testing::eventually([&] { return errors.load() == 1; }));
  EXPECT_EQ(received.load(), 1);
  // Both engines go on after their callbacks failed.
  EXPECT_EQ(error_text(run(a->submit_transfer_async(single(64, 64)))), "ok");
}

TEST_F(Engines, StopResolvesEverySubmissionStillInFlight) {
  fabric->pause();
  std::atomic<int> failed{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a->submit_transfer(single(0, 64), TransferCallback{[]() -> CallbackResult { return {}; },
                                                                   [&](FabricLibError e) -> CallbackResult {
                                                                     failed += e.to_string() ==
                                                                               "FabricLibError: Transfer engine stopped";
                                                                     return {};
                                                                   }}));
  }
  auto pending = rt->spawn(a->submit_transfer_async(single(0, 64)));
  std::vector<uint8_t> slot(64);
  const auto slot_mr = a->register_memory_local(reinterpret_cast<uint64_t>(slot.data()), slot.size()).value();
  ASSERT_TRUE(a->submit_recv(slot_mr, slot_mr, 64, [](uint64_t) -> CallbackResult { return {}; },
                             [&](FabricLibError) -> CallbackResult {
                               ++failed;
                               return {};
                             }));
  auto waiting = rt->spawn(a->wait_for_imm_count(5, 2));
  a->stop();
  a->stop();  // a second stop returns at once
  EXPECT_EQ(failed.load(), 6);
  // Resolved with an error either way: the engine stopped, or its worker had already left.
  const auto pending_text = error_text(pending.join().value());
  EXPECT_TRUE(pending_text == "FabricLibError: Transfer engine stopped" || pending_text == "FabricLibError: Worker is down")
      << pending_text;
  EXPECT_EQ(error_text(waiting.join().value()), "FabricLibError: Transfer engine stopped");
  EXPECT_EQ(error_text(a->submit_transfer(single(0, 64), TransferCallback{[]() -> CallbackResult { return {}; },
                                                                          [](FabricLibError) -> CallbackResult { return {}; }})),
            "FabricLibError: Transfer engine stopped");
  fabric->resume();
}

TEST_F(Engines, ImmediatesReachCallbacksAndCounts) {
  std::atomic<int> seen{0};
  b->register_imm_callback([&](uint32_t imm) -> CallbackResult {
    seen += imm == 7;
    return {};
  });
  auto counted = rt->spawn(b->wait_for_imm_count(9, 3));
  for (uint32_t imm : {7u, 9u, 9u, 9u}) {
    EXPECT_EQ(error_text(run(a->submit_transfer_async(ImmRequest{dst_desc, imm, RoundRobinSharded{1}}))), "ok");
  }
  EXPECT_EQ(error_text(counted.join().value()), "ok");
  ASSERT_TRUE(varnok_testing::eventually([&] { return seen.load() == 1; }));
}

}  // namespace
}  // namespace fabric_lib
