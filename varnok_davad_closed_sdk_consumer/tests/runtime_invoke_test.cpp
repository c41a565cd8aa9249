// runtime_invoke against the real library (no core objects in this build), and the completion
// callback's ownership rules driven directly.
#include <gtest/gtest.h>

#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"
#include "varnok_davad_closed_sdk_consumer/typed_calls.h"

namespace cr = varnok_davad_contract::closed_runtime;
namespace codec = varnok_davad_contract::codec;
using namespace varnok_davad_closed_sdk_consumer;
using Error = ClosedSdkConsumerError;

namespace {

class RuntimeInvoke : public ::testing::Test {
 protected:
  template <class T>
  T run(varnok_framework::Task<T> task) {
    return runtime_->block_on(std::move(task)).value();
  }
  std::shared_ptr<varnok_framework::Runtime> runtime_ =
      varnok_framework::Runtime::create({.name = "consumer-test", .worker_threads = 2});
};

// A library-allocated buffer, as a completion would carry it.
RuntimeCompletionResult library_buffer(int32_t status, const std::vector<std::byte>& bytes) {
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.size() + 1));
  std::memcpy(p, bytes.data(), bytes.size());
  return {status, p, bytes.size(), bytes.size() + 1};
}

}  // namespace

TEST_F(RuntimeInvoke, LibraryErrorsComeBackAsRuntimeCallFailed) {
  const cr::ClosedRuntimeRequest drop = cr::request::Drop{{cr::ClosedRuntimeHandleKind::P2pModule, 777777}};
  auto out = run(runtime_invoke(drop));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "closed SDK runtime call failed: InvalidHandle { kind: P2pModule, raw: 777777 }");

  auto dropped = run(drop_runtime_handle({cr::ClosedRuntimeHandleKind::ClusterEventStream, 12}));
  ASSERT_FALSE(dropped);
  EXPECT_FALSE(is_live_dependent_drop_error(dropped.error()));
  EXPECT_EQ(dropped.error().display(), "closed SDK runtime call failed: InvalidHandle { kind: ClusterEventStream, raw: 12 }");
}

TEST_F(RuntimeInvoke, CompletionStatusesAndPayloads) {
  // Each case: a completion delivered straight into a fresh invocation state.
  const auto deliver = [&](RuntimeCompletionResult result) {
    auto [tx, rx] = varnok_framework::oneshot<std::pair<std::int32_t, Bytes>>();
    runtime_completion_callback(new RuntimeCompletionState{std::move(tx)}, result);
    return rx.try_recv().value();
  };
  auto response = codec::encode(cr::ClosedRuntimeResponse{cr::response::Dropped{}});
  auto [s0, p0] = deliver(library_buffer(0, response));
  EXPECT_EQ(s0, 0);
  EXPECT_EQ(p0.size(), response.size());
  // Null address: an empty buffer whatever len and cap say, and nothing is released.
  auto [s1, p1] = deliver({0, nullptr, 17, 17});
  EXPECT_TRUE(p1.empty());

  // Late completion: the waiting side is gone; the buffer goes back during the callback.
  auto [tx, rx] = varnok_framework::oneshot<std::pair<std::int32_t, Bytes>>();
  { auto gone = std::move(rx); }
  runtime_completion_callback(new RuntimeCompletionState{std::move(tx)}, library_buffer(0, response));

  EXPECT_EQ((Error{Error::SubmitFailed{-1}}).display(), "closed SDK runtime call submission failed: status=-1");
  EXPECT_EQ((Error{Error::AbiMismatch{9, 8}}).display(), ("closed SDK ABI mismatch: expected abi_version=9, actual abi_version=8"));
}

TEST_F(RuntimeInvoke, DirectFastPathNotReadyMarkerAnywhereInTheEngineDetail) {
  const auto te = [](std::string detail) {
    return Error{Error::RuntimeCallFailed{cr::error::TransferEngine{std::move(detail)}}};
  };
  EXPECT_TRUE(is_abi9_direct_fast_path_not_ready(te("varnok_direct_fast_path_not_ready")));
  EXPECT_TRUE(is_abi9_direct_fast_path_not_ready(
      te("Submit transfer failed: peer_node=n1, detail=varnok_direct_fast_path_not_ready: no backend")));
  EXPECT_FALSE(is_abi9_direct_fast_path_not_ready(te("varnok_direct_fast_path_ready")));
  EXPECT_FALSE(is_abi9_direct_fast_path_not_ready(Error{Error::RuntimeCallFailed{cr::error::P2p{"varnok_direct_fast_path_not_ready"}}}));
  EXPECT_TRUE(is_live_dependent_drop_error(
      Error{Error::RuntimeCallFailed{cr::error::Internal{"ClusterManager handle 1 still has live runtime dependents"}}}));
}
