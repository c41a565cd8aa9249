// Typed calls and dispatch registration against the real communication library, its cluster
// manager on a real etcd: handle-kind and drop-order refusals come back unchanged, and a dispatch
// entry is released exactly once whichever way its registration ends.
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/etcd_server.h"
#include "varnok_davad_closed_sdk_consumer/dispatch_registration.h"
#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"
#include "varnok_davad_closed_sdk_consumer/typed_calls.h"
#include "testing/poll.h"

namespace cr = varnok_davad_contract::closed_runtime;
using namespace varnok_davad_closed_sdk_consumer;
using namespace std::chrono_literals;
using Error = ClosedSdkConsumerError;
using Kind = cr::ClosedRuntimeHandleKind;

using varnok_testing::eventually;

namespace {

// Counts how many dispatch handlers holding it have been freed.
struct ReleaseProbe {
  std::atomic<int>* released;
  ~ReleaseProbe() { ++*released; }
};

std::shared_ptr<HostDispatchHandler> counted_handler(std::atomic<int>& released) {
  return std::make_shared<HostDispatchHandler>(
      [probe = std::make_shared<ReleaseProbe>(&released)](const HostDispatchRequestRef&, varnok_framework::Bytes) {
        return std::expected<void, varnok_davad_contract::p2p::P2pError>();
      });
}

cr::ClosedRuntimeError runtime_error_of(const Error& e) {
  const auto* runtime = e.runtime_error();
  EXPECT_NE(runtime, nullptr) << e.display();
  return runtime != nullptr ? *runtime : cr::ClosedRuntimeError{};
}

class TypedCalls : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    auto got = runtime_->block_on(varnok_framework::timeout(20s, std::move(task)));
    if (!got || !*got) throw std::runtime_error("library call timed out or was cancelled");
    return std::move(**got);
  }
  cr::ClosedRuntimeHandle construct(cr::ClosedRuntimeRequest request) {
    const cr::ClosedRuntimeRequest held = std::move(request);
    auto constructed = expect_response<cr::response::Constructed>(run(runtime_invoke(held)));
    if (!constructed) throw std::runtime_error(constructed.error().display());
    return constructed->handle;
  }
  // A cluster manager on the shared etcd (not joined) and a P2P module built on it.
  std::pair<cr::ClosedRuntimeHandle, cr::ClosedRuntimeHandle> node(const std::string& cluster) {
    cr::ClusterManagerNewArg arg;
    arg.etcd_endpoints = {varnok_testing::shared_etcd().endpoint()};
    arg.cluster_name = cluster;
    arg.member_id = "typed-calls-node";
    arg.metadata["role"] = "master";
    const auto cm = construct(cr::request::ConstructClusterManager{std::move(arg)});
    const auto p2p = construct(cr::request::ConstructP2pModule{cm, cr::P2pModuleNewArg{}});
    return {cm, p2p};
  }

  std::shared_ptr<varnok_framework::Runtime> runtime_ =
      varnok_framework::Runtime::create({.name = "typed-calls", .worker_threads = 2});
};

}  // namespace

TEST_F(TypedCalls, RefusalsOfTheLibraryComeBackUnchanged) {
  const auto [cm, p2p] = node("typed-calls-refusals");

  auto name = run(cluster_manager_call(cm, cr::cmc::GetClusterName{}));
  ASSERT_TRUE(name) << name.error().display();
  EXPECT_EQ(*name, cr::ClosedRuntimeClusterManagerResponse{cr::cmr::StringValue{"typed-calls-refusals"}});

  // The P2P module still lives on the cluster manager: the drop is refused and the handle stays.
  auto refused = run(drop_runtime_handle(cm));
  ASSERT_FALSE(refused);
  EXPECT_EQ(runtime_error_of(refused.error()),
            cr::ClosedRuntimeError{cr::error::Internal{
                fmt::format("ClusterManager handle {} still has live runtime dependents", cm.raw)}});
  EXPECT_TRUE(run(cluster_manager_call(cm, cr::cmc::GetClusterName{})));

  auto mismatch = run(transfer_engine_call(p2p, cr::tec::RuntimeConfig{}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(runtime_error_of(mismatch.error()),
            (cr::ClosedRuntimeError{cr::error::HandleKindMismatch{Kind::ClientTransferEngineCore, Kind::P2pModule, p2p.raw}}));

  ASSERT_TRUE(run(drop_runtime_handle(p2p)));
  ASSERT_TRUE(run(drop_runtime_handle(cm)));
  auto gone = run(drop_runtime_handle(cm));
  ASSERT_FALSE(gone);
  EXPECT_EQ(runtime_error_of(gone.error()), (cr::ClosedRuntimeError{cr::error::InvalidHandle{Kind::ClusterManager, cm.raw}}));
}

TEST_F(TypedCalls, UnexpectedVariantsRenderTheWholeResponse) {
  using Answer = ConsumerResult<cr::ClosedRuntimeResponse>;
  const std::string prefix = "closed SDK runtime returned an unexpected response: ";

  auto p2p = expect_response<cr::response::P2p>(Answer{cr::response::ClusterManager{cr::cmr::StringValue{"x"}}});
  ASSERT_FALSE(p2p);
  EXPECT_EQ(p2p.error().display(), prefix + "ClusterManager { response: StringValue(\"x\") }");

  auto dropped = expect_response<cr::response::Dropped>(Answer{cr::response::Constructed{{Kind::P2pModule, 3}}});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().display(),
            prefix + "Constructed { handle: ClosedRuntimeHandle { kind: P2pModule, raw: 3 } }");

  // A failure passes through untouched; a matching variant yields its inner value.
  auto failed = expect_response<cr::response::P2p>(Answer{std::unexpected(Error{Error::CompletionChannelDropped{}})});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<Error::CompletionChannelDropped>(failed.error().value));
  auto bool_value = expect_response<cr::response::P2p>(Answer{cr::response::P2p{cr::p2p_response::BoolValue{true}}});
  ASSERT_TRUE(bool_value);
  EXPECT_EQ(bool_value->response, cr::ClosedRuntimeP2pResponse{cr::p2p_response::BoolValue{true}});
}

TEST_F(TypedCalls, RequiredDirectFastPathCall) {
  using Result = ConsumerResult<cr::ClosedRuntimeTransferEngineResponse>;
  const auto failed = [](cr::ClosedRuntimeError e) { return Result{std::unexpected(Error{Error::RuntimeCallFailed{std::move(e)}})}; };
  const std::string wrapped = "Submit transfer failed: peer_node=n1, detail=varnok_direct_fast_path_not_ready: backend epoch 3";
  struct Case {
    const char* name;
    Result in;
    bool becomes_not_ready;
  };
  const Case cases[] = {
      {"marker alone", failed(cr::error::TransferEngine{"varnok_direct_fast_path_not_ready"}), true},
      {"marker inside the engine text", failed(cr::error::TransferEngine{wrapped}), true},
      {"other engine detail", failed(cr::error::TransferEngine{"Transfer backend stopped: detail=x"}), false},
      {"marker in a P2P failure", failed(cr::error::P2p{wrapped}), false},
      {"success", Result{cr::ter::BoolValue{true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = required_direct_fast_path_call(c.in);
    if (c.becomes_not_ready) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().display(), "closed SDK required direct fast path is not ready");
    } else {
      EXPECT_EQ(out.has_value(), c.in.has_value());
      if (out) EXPECT_EQ(*out, *c.in);
      else EXPECT_EQ(out.error().display(), c.in.error().display());
    }
  }
}

TEST_F(TypedCalls, DispatchEntriesAreReleasedExactlyOnce) {
  const auto [cm, p2p] = node("typed-calls-dispatch");
  std::atomic<int> first{0}, second{0}, refused{0}, late{0};

  ASSERT_TRUE(run(p2p_register_dispatch(p2p, 4001, counted_handler(first))));
  EXPECT_EQ(first, 0);  // the library owns it now
  // A second registration for the id replaces the first, which the library gives back.
  ASSERT_TRUE(run(p2p_register_dispatch(p2p, 4001, counted_handler(second))));
  EXPECT_TRUE(eventually([&] { return first == 1; }));
  EXPECT_EQ(second, 0);

  // Refused by the library: the entry never leaves the module and is freed before the answer.
  auto wrong_kind = run(p2p_register_dispatch(cm, 4002, counted_handler(refused)));
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(runtime_error_of(wrong_kind.error()),
            (cr::ClosedRuntimeError{cr::error::HandleKindMismatch{Kind::P2pModule, Kind::ClusterManager, cm.raw}}));
  EXPECT_EQ(refused, 1);

  // Dropping the module ends the standing registration.
  ASSERT_TRUE(run(drop_runtime_handle(p2p)));
  EXPECT_TRUE(eventually([&] { return second == 1; }));
  auto after_drop = run(p2p_register_dispatch(p2p, 4001, counted_handler(late)));
  ASSERT_FALSE(after_drop);
  EXPECT_EQ(runtime_error_of(after_drop.error()), (cr::ClosedRuntimeError{cr::error::InvalidHandle{Kind::P2pModule, p2p.raw}}));
  EXPECT_EQ(late, 1);

  ASSERT_TRUE(run(drop_runtime_handle(cm)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}
