#include <gtest/gtest.h>
#include <rdma/fabric.h>
#include <sched.h>

#include "fabric-lib/worker.h"
#include "testing/poll.h"

namespace fabric_lib {
namespace {

using loopback::LoopbackDomainInfo;
using loopback::LoopbackFabric;

std::string spawn_error(Worker w) {
  auto s = spawn_worker(std::move(w), std::make_shared<ImmCountMap>(), nullptr);
  if (s) {
    (void)std::move(*s).wait_init();
    return "spawned";
  }
  return s.error().to_string();
}

DomainInfo efa_info() { return efa::EfaDomainInfo(::fi_dupinfo(nullptr)); }

TEST(WorkerSpawnTest, RefusesDomainCountsAndMixes) {
  // Refused before anything is opened, so no device stands behind it.
  const DomainInfo verbs_info = verbs::VerbsDeviceInfo(nullptr, 0, 1, 0);
  auto fabric = LoopbackFabric::create();
  const DomainInfo lo = LoopbackDomainInfo{fabric, "lo", 1};
  struct Case {
    std::vector<DomainInfo> domains;
    std::string text;
  };
  const Case cases[] = {
      {{}, "Only support 1, 2, or 4 domains per GPU for EFA"},
      {{efa_info(), efa_info(), efa_info()}, "Only support 1, 2, or 4 domains per GPU for EFA"},
      {std::vector<DomainInfo>(8, efa_info()), "Only support 1, 2, or 4 domains per GPU for EFA"},
      {{verbs_info, verbs_info, verbs_info}, "Only support 1, 2, 4, or 8 domains per GPU for Verbs"},
      {{efa_info(), verbs_info}, "Cannot mix EFA and Verbs domains"},
      {{verbs_info, efa_info()}, "Cannot mix EFA and Verbs domains"},
      {{lo, efa_info()}, "Cannot mix loopback and device domains"},
      {{lo, lo, lo}, "Only support 1, 2, 4, or 8 loopback domains per worker"},
  };
  for (const auto& c : cases) EXPECT_EQ(spawn_error(Worker{c.domains, std::nullopt}), "FabricLibError: " + c.text);
  EXPECT_EQ(spawn_error(Worker{{lo}, uint16_t{1024}}),
            "FabricLibError: Worker CPU index is beyond the 1024-CPU affinity set");
}

WorkerHandle start(std::vector<DomainInfo> domains, std::optional<uint16_t> cpu = std::nullopt) {
  auto s = spawn_worker(Worker{std::move(domains), cpu}, std::make_shared<ImmCountMap>(), nullptr);
  EXPECT_TRUE(s);
  auto h = std::move(*s).wait_init();
  EXPECT_TRUE(h) << h.error().to_string();
  return std::move(*h);
}

std::optional<TransferCompletionEntry> next_completion(WorkerHandle& h) {
  std::optional<TransferCompletionEntry> out;
  varnok_testing::eventually([&] { return (out = h.completion_receiver.try_recv()).has_value(); },
                             std::chrono::seconds(10), std::chrono::microseconds(100));
  return out;
}

TEST(WorkerTest, OpensPinnedOrUnpinnedAndReportsItsDomains) {
  auto fabric = LoopbackFabric::create();
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  uint16_t cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  {
    auto h = start({LoopbackDomainInfo{fabric, "a", 10}, LoopbackDomainInfo{fabric, "b", 20}}, cpu);
    EXPECT_EQ(h.domain_addresses.size(), 2u);
    EXPECT_EQ(h.link_speed, 30u);
    EXPECT_EQ(fabric->open_domains(), 2u);
    h.stop_flag->store(true);
  }
  EXPECT_EQ(fabric->open_domains(), 0u);  // released with the handle, after its thread ended
  auto h = start({LoopbackDomainInfo{fabric, "c", 1}});
  h.stop_flag->store(true);
}

TEST(WorkerTest, AFailedOpenClosesTheDomainsOpenedBefore) {
  auto fabric = LoopbackFabric::create();
  fabric->fail_open_of("second");
  auto s = spawn_worker(Worker{{LoopbackDomainInfo{fabric, "first", 1}, LoopbackDomainInfo{fabric, "second", 1}}, {}},
                        std::make_shared<ImmCountMap>(), nullptr);
  ASSERT_TRUE(s);
  auto h = std::move(*s).wait_init();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string(), "DomainError: injected open failure of second");
  EXPECT_EQ(fabric->open_domains(), 0u);
}

TEST(WorkerTest, ServesCallsAndReportsFailedCommandsAsCompletions) {
  auto fabric = LoopbackFabric::create();
  auto h = start({LoopbackDomainInfo{fabric, "a", 1}});
  std::vector<uint8_t> buf(4096);
  const auto ptr = reinterpret_cast<uint64_t>(buf.data());
  auto [tx, rx] = thread_oneshot<FabricResult<MemoryRegionHandle>>();
  ASSERT_TRUE(h.call_sender.send(call::RegisterMrLocal{{ptr, buf.size(), HostDevice{}, std::nullopt}, std::move(tx)}));
  auto reply = rx.recv();
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, ptr);

  ASSERT_TRUE(h.command_sender.send(std::make_unique<WorkerCommand>(command::Recv{0x42, 0x42, 17, 64})));
  auto e = next_completion(h);
  ASSERT_TRUE(e && std::holds_alternative<entry::Error>(*e));
  EXPECT_EQ(std::get<entry::Error>(*e).transfer_id, 17u);
  EXPECT_EQ(std::get<entry::Error>(*e).error.to_string(), "FabricLibError: Local MR not found");

  ASSERT_TRUE(h.command_sender.send(std::make_unique<WorkerCommand>(
      command::Send{ptr, ptr, uint64_t{1} << 32, h.domain_addresses[0], 18})));
  e = next_completion(h);
  ASSERT_TRUE(e && std::holds_alternative<entry::Error>(*e));
  EXPECT_EQ(std::get<entry::Error>(*e).error.to_string(), "FabricLibError: Messages of 4 GiB or more are not supported");

  // A send to itself meets the receive posted for it.
  ASSERT_TRUE(h.command_sender.send(std::make_unique<WorkerCommand>(command::Recv{ptr, ptr + 2048, 20, 2048})));
  buf[0] = 9;
  ASSERT_TRUE(h.command_sender.send(std::make_unique<WorkerCommand>(command::Send{ptr, ptr, 16, h.domain_addresses[0], 21})));
  int seen = 0;
  for (int i = 0; i < 2; ++i) {
    e = next_completion(h);
    ASSERT_TRUE(e);
    if (auto* r = std::get_if<entry::Recv>(&*e)) seen += r->transfer_id == 20 && r->data_len == 16;
    if (auto* s = std::get_if<entry::Send>(&*e)) seen += s->transfer_id == 21;
  }
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(buf[2048], 9);
  h.stop_flag->store(true);
}

TEST(WorkerTest, AStoppedWorkerAnswersNoMoreCalls) {
  auto fabric = LoopbackFabric::create();
  auto h = start({LoopbackDomainInfo{fabric, "a", 1}});
  h.stop_flag->store(true);
  ASSERT_TRUE(varnok_testing::eventually([&] { return h.call_sender.is_closed(); }));
  auto [tx, rx] = thread_oneshot<std::monostate>();
  EXPECT_FALSE(h.call_sender.send(call::UnregisterMr{1, std::move(tx)}));
  EXPECT_FALSE(rx.recv());
}

}  // namespace
}  // namespace fabric_lib
