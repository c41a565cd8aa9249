// The library's side of the transfer engine's host callback, against the module's real
// host-callback table in one process: lease guards and what their drops send, the peer RPC
// fallback requests, and the texts of wrong or failed answers.
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/poll.h"
#include "varnok_davad_closed_sdk/transfer_engine_runtime.h"
#include "varnok_davad_closed_sdk_consumer/open_runtime_callback.h"

namespace varnok_davad_closed_sdk {
namespace {

namespace consumer = varnok_davad_closed_sdk_consumer;
namespace orq = cr::orq;
namespace orp = cr::orp;
using varnok_framework::Runtime;
using Request = cr::ClosedRuntimeTransferEngineOpenRuntimeRequest;
using Response = cr::ClosedRuntimeTransferEngineOpenRuntimeResponse;

// A host that records every request and answers by script.
struct ScriptedHost {
  std::mutex mu;
  std::vector<std::string> seen;
  std::optional<Response> next;  // the answer to the next request, else a lease for Ensure and Unit otherwise
  std::optional<std::string> fail_next;
  std::uint64_t next_lease = 5;

  std::vector<std::string> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
};

class TransferEngineRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto guard = module_->enter();
    auto registered = consumer::register_transfer_engine_open_runtime_callback(
        [host = host_](Request request) -> Task<consumer::OpenRuntimeResult> {
          std::lock_guard lock(host->mu);
          host->seen.push_back(cr::display(request));
          if (auto failure = std::exchange(host->fail_next, std::nullopt)) co_return std::unexpected(*failure);
          if (auto answer = std::exchange(host->next, std::nullopt)) co_return *answer;
          if (std::holds_alternative<orq::EnsureLocalSegmentGuard>(request)) co_return orp::GuardHandleValue{host->next_lease++};
          co_return orp::Unit{};
        });
    ASSERT_TRUE(registered) << registered.error().display();
    callback_ = *registered;
    context_ = std::make_shared<ClosedSdkTransferEngineRuntimeContext>(
        std::make_shared<TransferEngineSystemRuntimeContext>(library_, std::weak_ptr<CoreNodeP2pModule>()), callback_, true);
  }
  void TearDown() override { consumer::release_host_callback_handle(callback_); }

  template <class T>
  T run(Task<T> task) {
    return library_->block_on(std::move(task)).value();
  }
  te::LocalSegmentGuardPtr guard(std::uint64_t addr, te::LocalSegmentGuardPtr previous = nullptr) {
    auto made = run(context_->ensure_local_segment_guard(std::move(previous), addr));
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }
  bool seen_eventually(std::size_t count) {
    return varnok_testing::eventually([&] { return host_->requests().size() >= count; });
  }

  std::shared_ptr<Runtime> module_ = Runtime::create({.name = "te-rt-module", .worker_threads = 1});
  std::shared_ptr<Runtime> library_ = Runtime::create({.name = "te-rt-library", .worker_threads = 2});
  std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
  std::uint64_t callback_ = 0;
  std::shared_ptr<ClosedSdkTransferEngineRuntimeContext> context_;
};

TEST_F(TransferEngineRuntime, EachLeaseGoesBackToTheHostExactlyOnce) {
  // A fresh guard, then the same lease handed back as the previous one: no drop for it.
  auto held = guard(0x1000);
  auto again = guard(0x1008, std::move(held));
  // The read hands its lease over; the guard sends nothing more.
  EXPECT_TRUE(run(context_->p2p_read_to_local(std::move(again), "node-b", 0x20, 0x1010, 16)));
  // A guard dropped unused gives its lease back in a task of its own.
  guard(0x2000).reset();
  ASSERT_TRUE(seen_eventually(5));
  EXPECT_EQ(host_->requests(),
            (std::vector<std::string>{
                "EnsureLocalSegmentGuard { local_addr: 4096, previous_lease_handle: None }",
                "EnsureLocalSegmentGuard { local_addr: 4104, previous_lease_handle: Some(5) }",
                "P2pReadToLocal { peer: \"node-b\", src_addr: 32, target_addr: 4112, len: 16, lease_handle: 6 }",
                "EnsureLocalSegmentGuard { local_addr: 8192, previous_lease_handle: None }",
                "DropLocalSegmentGuard { lease_handle: 7 }"}));

  // Without a lease nothing reaches the host.
  auto empty = run(context_->p2p_write_from_local(nullptr, "node-b", 0, 0, 1));
  EXPECT_EQ(empty, std::unexpected(std::string("transfer-engine local segment guard already released before p2p_write_from_local")));
  EXPECT_EQ(host_->requests().size(), 5u);
}

TEST_F(TransferEngineRuntime, WrongOrFailedAnswersBecomeTexts) {
  auto lease = guard(0x10);
  host_->next = orp::BoolValue{true};
  EXPECT_EQ(run(context_->p2p_read_to_local(std::move(lease), "node-b", 0, 0x10, 1)),
            std::unexpected(std::string(
                "transfer-engine open-runtime callback returned unexpected p2p_read_to_local response: BoolValue(true)")));
  host_->next = orp::Unit{};
  EXPECT_EQ(run(context_->ensure_local_segment_guard(nullptr, 0x10)).error(),
            "transfer-engine open-runtime callback returned unexpected ensure_local_segment_guard response: Unit");
  lease = guard(0x10);
  host_->fail_next = "boom";
  EXPECT_EQ(run(context_->p2p_write_from_local(std::move(lease), "node-b", 0x10, 0, 1)).error(),
            "closed SDK host async-bytes callback failed: status=1 detail=boom");
}

}  // namespace
}  // namespace varnok_davad_closed_sdk
