// The open-runtime callback served end to end: requests go through the library's real async-bytes
// bridge into the module's host table (one process), are served on the module's runtime by the
// lease handler over a fake transfer adapter, and the answers come back encoded or as texts.
#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "varnok_davad_closed_sdk/host_bridge.h"
#include "varnok_davad_closed_sdk_consumer/open_runtime_callback.h"

namespace bridge = varnok_davad_closed_sdk;
namespace codec = varnok_davad_contract::codec;
namespace cr = varnok_davad_contract::closed_runtime;
namespace orq = cr::orq;
namespace orp = cr::orp;
using namespace varnok_davad_closed_sdk_consumer;
using varnok_framework::Runtime;
using Request = cr::ClosedRuntimeTransferEngineOpenRuntimeRequest;
using Response = cr::ClosedRuntimeTransferEngineOpenRuntimeResponse;

namespace {

struct AdapterState {
  bool supports = true;
  std::atomic<int> registrations{0};
  std::atomic<int> ensures{0};
  std::atomic<int> live_leases{0};
  std::mutex mu;
  std::vector<std::string> transfers;
};

struct LeaseToken {
  explicit LeaseToken(AdapterState* s) : state(s) { ++state->live_leases; }
  ~LeaseToken() { --state->live_leases; }
  AdapterState* state;
};

// Pins [base, base + 4096).
struct FakeLease {
  std::uint64_t base = 0;
  std::shared_ptr<LeaseToken> token;
};

struct FakeAdapter {
  using Lease = FakeLease;
  std::shared_ptr<AdapterState> state;

  bool supports_local_segment_transfer() { return state->supports; }
  void register_p2p_transfer_rpc() { ++state->registrations; }
  Task<std::expected<Lease, std::string>> ensure_local_segment_guard(std::uint64_t addr, std::optional<Lease> previous) {
    ++state->ensures;
    if (previous) {
      if (addr >= previous->base && addr < previous->base + 4096) co_return std::move(*previous);
      co_return std::unexpected(fmt::format("lease at {:#x} does not cover {:#x}", previous->base, addr));
    }
    co_return FakeLease{addr & ~std::uint64_t{4095}, std::make_shared<LeaseToken>(state.get())};
  }
  Task<std::expected<void, std::string>> p2p_read_to_local(std::string peer, std::uint64_t src, std::uint64_t target,
                                                           std::uint64_t len, Lease lease) {
    co_return record(fmt::format("read {} {:#x}->{:#x} {} in {:#x}", peer, src, target, len, lease.base), peer);
  }
  Task<std::expected<void, std::string>> p2p_write_from_local(std::string peer, std::uint64_t src, std::uint64_t target,
                                                              std::uint64_t len, std::span<const std::byte> direct,
                                                              Lease lease) {
    co_return record(fmt::format("write {} {:#x}->{:#x} {} in {:#x} direct={}", peer, src, target, len, lease.base,
                                 direct.data() != nullptr),
                     peer);
  }
  std::expected<void, std::string> record(std::string what, const std::string& peer) {
    std::lock_guard lock(state->mu);
    state->transfers.push_back(std::move(what));
    if (peer == "down") return std::unexpected(std::string("peer down"));
    return {};
  }
};
static_assert(LocalSegmentTransferAdapter<FakeAdapter>);

class OpenRuntime : public ::testing::Test {
 protected:
  std::uint64_t register_on_module(TransferEngineOpenRuntimeHandler handler) {
    auto guard = module_->enter();
    auto handle = register_transfer_engine_open_runtime_callback(std::move(handler));
    EXPECT_TRUE(handle) << handle.error().display();
    return handle.value_or(0);
  }
  // The library's view: the request bytes in, the host's (status, bytes) out.
  std::pair<std::int32_t, std::string> raw_ask(std::uint64_t handle, std::vector<std::byte> bytes) {
    auto out = library_->block_on(bridge::call_host_async_bytes(handle, bytes)).value().value();
    return {out.first, std::string(out.second.as_string_view())};
  }
  // A decoded answer, or the failure text of a status-1 answer.
  std::expected<Response, std::string> ask(std::uint64_t handle, const Request& request) {
    auto [status, bytes] = raw_ask(handle, codec::encode(request));
    if (status == 1) return std::unexpected(bytes);
    EXPECT_EQ(status, 0);
    auto decoded = codec::decode<Response>(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!decoded) return std::unexpected(std::string("undecodable answer"));
    return *decoded;
  }
  std::uint64_t lease_handle(std::uint64_t handle, const Request& request) {
    auto answer = ask(handle, request);
    if (!answer || !std::holds_alternative<orp::GuardHandleValue>(*answer)) {
      ADD_FAILURE() << "no lease handle: " << (answer ? cr::display(*answer) : answer.error());
      return 0;
    }
    return std::get<orp::GuardHandleValue>(*answer).value;
  }

  std::shared_ptr<Runtime> module_ = Runtime::create({.name = "open-rt-module", .worker_threads = 2});
  std::shared_ptr<Runtime> library_ = Runtime::create({.name = "open-rt-library", .worker_threads = 2});
  std::shared_ptr<AdapterState> state_ = std::make_shared<AdapterState>();
  std::shared_ptr<ClosedLocalSegmentLeaseRegistry> leases_ = std::make_shared<ClosedLocalSegmentLeaseRegistry>();
};

const std::expected<Response, std::string> kUnit = Response{orp::Unit{}};

}  // namespace

TEST_F(OpenRuntime, LeasesLiveInTheRegistryUntilTheirHandleComesBack) {
  const auto handle = register_on_module(transfer_engine_open_runtime_handler(FakeAdapter{state_}, leases_));

  state_->supports = false;
  EXPECT_EQ(ask(handle, orq::SupportsLocalSegmentTransfer{}), Response{orp::BoolValue{false}});
  EXPECT_EQ(ask(handle, orq::RegisterP2pTransferRpc{}), kUnit);
  EXPECT_EQ(state_->registrations, 1);

  // A fresh lease, then the same lease again under a new handle while it covers the address.
  const auto first = lease_handle(handle, orq::EnsureLocalSegmentGuard{0x5010, std::nullopt});
  const auto again = lease_handle(handle, orq::EnsureLocalSegmentGuard{0x5020, first});
  EXPECT_NE(again, first);
  EXPECT_EQ(state_->live_leases, 1);
  // Not covering: the adapter lets the lease go and its text comes back unchanged.
  EXPECT_EQ(ask(handle, orq::EnsureLocalSegmentGuard{0x9000, again}), std::unexpected(std::string("lease at 0x5000 does not cover 0x9000")));
  EXPECT_EQ(state_->live_leases, 0);
  EXPECT_EQ(ask(handle, orq::DropLocalSegmentGuard{again}), kUnit);  // no longer held: still Unit

  // A read takes its lease out of the registry; the handle cannot be used twice.
  const auto read = lease_handle(handle, orq::EnsureLocalSegmentGuard{0x7000, std::nullopt});
  EXPECT_EQ(ask(handle, orq::P2pReadToLocal{"node-b", 0x100, 0x7008, 64, read}), kUnit);
  EXPECT_EQ(state_->live_leases, 0);
  EXPECT_EQ(ask(handle, orq::P2pReadToLocal{"node-b", 0x100, 0x7008, 64, read}),
            std::unexpected(fmt::format("closed sdk local segment lease handle {} not found for p2p_read_to_local", read)));

  // A failed write still consumes its lease.
  const auto write = lease_handle(handle, orq::EnsureLocalSegmentGuard{0x8000, std::nullopt});
  EXPECT_EQ(ask(handle, orq::P2pWriteFromLocal{"down", 0x8000, 0x200, 8, write}), std::unexpected(std::string("peer down")));
  EXPECT_EQ(state_->live_leases, 0);
  EXPECT_EQ(ask(handle, orq::P2pWriteFromLocal{"down", 0x8000, 0x200, 8, write}),
            std::unexpected(fmt::format("closed sdk local segment lease handle {} not found for p2p_write_from_local", write)));
  {
    std::lock_guard lock(state_->mu);
    EXPECT_EQ(state_->transfers, (std::vector<std::string>{"read node-b 0x100->0x7008 64 in 0x7000",
                                                           "write down 0x8000->0x200 8 in 0x8000 direct=false"}));
  }

  // An unknown previous lease fails before the adapter is asked and makes no lease.
  const int ensures = state_->ensures;
  EXPECT_EQ(ask(handle, orq::EnsureLocalSegmentGuard{0x5000, 424242}),
            std::unexpected(std::string("closed sdk local segment lease handle 424242 not found")));
  EXPECT_EQ(state_->ensures, ensures);
  EXPECT_EQ(state_->live_leases, 0);

  const auto dropped = lease_handle(handle, orq::EnsureLocalSegmentGuard{0x5000, std::nullopt});
  EXPECT_EQ(ask(handle, orq::DropLocalSegmentGuard{dropped}), kUnit);
  EXPECT_EQ(state_->live_leases, 0);
  EXPECT_EQ(ask(handle, orq::Reserved{"ignored", true, 9}), kUnit);

  // The entry holds the handler and its adapter until the handle is released.
  EXPECT_GT(state_.use_count(), 1);
  release_host_callback_handle(handle);
  EXPECT_EQ(state_.use_count(), 1);
}

TEST_F(OpenRuntime, LeasesOfAnotherTypeAreRefusedAndDropped) {
  const auto handle = register_on_module(transfer_engine_open_runtime_handler(FakeAdapter{state_}, leases_));
  auto foreign = std::make_shared<int>(1);
  const auto h = module_->block_on(leases_->insert(std::weak_ptr<int>(foreign))).value();
  EXPECT_EQ(ask(handle, orq::P2pReadToLocal{"node-b", 0, 0, 1, h}),
            std::unexpected(fmt::format(
                "closed sdk local segment lease handle {} has unexpected runtime guard type for p2p_read_to_local", h)));
  const auto second = module_->block_on(leases_->insert(foreign)).value();
  EXPECT_NE(second, h);
  foreign.reset();  // only the registry holds it now
  auto taken = module_->block_on(leases_->take<FakeLease>(second)).value();
  EXPECT_EQ(taken, std::unexpected(fmt::format("closed sdk local segment lease handle {} has unexpected runtime guard type", second)));
  EXPECT_EQ(module_->block_on(leases_->take<std::shared_ptr<int>>(second)).value(),
            std::unexpected(fmt::format("closed sdk local segment lease handle {} not found", second)));
  release_host_callback_handle(handle);
}

TEST_F(OpenRuntime, MalformedRequestsNeverReachTheHandler) {
  std::atomic<int> calls{0};
  const auto handle = register_on_module([&calls](Request request) -> Task<OpenRuntimeResult> {
    ++calls;
    if (std::holds_alternative<orq::Reserved>(request)) co_return std::unexpected(std::get<orq::Reserved>(request).text);
    co_return orp::Unit{};
  });
  const std::string decode_failed =
      fmt::format("closed SDK transfer-engine open-runtime request decode failed: {}", codec::kDecodeErrorText);
  auto trailing = codec::encode(Request{orq::RegisterP2pTransferRpc{}});
  trailing.push_back(std::byte{0});
  EXPECT_EQ(raw_ask(handle, trailing), std::pair(1, decode_failed));
  EXPECT_EQ(raw_ask(handle, codec::encode(std::uint32_t{7})), std::pair(1, decode_failed));  // no variant 7
  EXPECT_EQ(raw_ask(handle, {}), std::pair(1, decode_failed));
  EXPECT_EQ(calls, 0);

  EXPECT_EQ(ask(handle, orq::RegisterP2pTransferRpc{}), kUnit);
  EXPECT_EQ(ask(handle, orq::Reserved{"handler says no", false, 0}), std::unexpected(std::string("handler says no")));
  EXPECT_EQ(calls, 2);
  release_host_callback_handle(handle);
}

TEST_F(OpenRuntime, RegistrationNeedsAModuleRuntime) {
  auto outside = register_transfer_engine_open_runtime_callback(
      transfer_engine_open_runtime_handler(FakeAdapter{state_}, leases_));
  ASSERT_FALSE(outside);
  EXPECT_TRUE(std::holds_alternative<ClosedSdkConsumerError::HostCallbackRuntimeMissing>(outside.error().value));
  EXPECT_EQ(state_.use_count(), 1);  // the handler went with the failed registration
}
