// Test doubles for the module side over the library's real C interface: a fake P2P module behind
// the library's object factory, the least of a framework container holding a P2pModule, and the
// fixture that wires them (a module not yet attached to its view).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/mp11/algorithm.hpp>

#include "varnok_davad/p2p_module.h"
#include "varnok_davad/tests/test_framework.h"
#include "varnok_davad_closed_sdk/boundary.h"
#include "varnok_davad_closed_sdk/dispatch.h"
#include "varnok_davad_closed_sdk/host_bridge.h"
#include "varnok_davad_closed_sdk/tests/no_cluster_manager.h"
#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"

namespace varnok_davad_testing {

namespace bridge = varnok_davad_closed_sdk;
namespace cr = varnok_davad_contract::closed_runtime;
using varnok_davad_contract::p2p::P2pError;
using varnok_framework::Bytes;
using varnok_framework::Runtime;
using varnok_framework::Task;

// The library's P2P module: counts calls by variant, serves a settable snapshot, keeps the dispatch
// bindings (releasing a replaced one, as the library does), records raw responses, and answers raw
// calls through `answer_raw_call`: by default under the id plus 1 with the typed part canned for
// the request's id, or else an echo of the request's typed part.
struct FakeP2p : bridge::CoreP2pModule {
  std::shared_ptr<Runtime> runtime;
  std::mutex mu;
  std::map<std::size_t, int> calls;
  cr::ClosedRuntimeTierSnapshot snapshot;
  bool fail_snapshot = false;
  bool refuse_init2 = false;
  bool refuse_registrations = false;
  bool refuse_dispatch = false;
  std::map<std::uint32_t, std::shared_ptr<bridge::HostCallbackHandle>> dispatch;
  std::vector<bridge::RawResponseRequest> responses;
  std::map<std::uint32_t, Bytes> canned;
  // (request id, submitted timeout) of every raw call the default answer served.
  std::vector<std::pair<std::uint32_t, std::optional<std::chrono::milliseconds>>> raw_calls;
  Bytes last_raw_body;
  std::chrono::milliseconds raw_delay{0};

  int count(std::size_t index) {
    std::lock_guard lock(mu);
    return calls[index];
  }
  template <class Call>
  int count_of() {
    return count(boost::mp11::mp_find<cr::ClosedRuntimeP2pCall, Call>::value);
  }
  // The host callback bound to `msg_id`, or 0.
  std::uint64_t dispatch_handle(std::uint32_t msg_id) {
    std::lock_guard lock(mu);
    auto it = dispatch.find(msg_id);
    return it == dispatch.end() ? 0 : it->second->value();
  }
  std::vector<bridge::RawResponseRequest> sent_responses() {
    std::lock_guard lock(mu);
    return responses;
  }

  Task<bridge::CallResult<cr::ClosedRuntimeP2pResponse>> call(cr::ClosedRuntimeP2pCall call) override {
    std::unique_lock lock(mu);
    ++calls[call.index()];
    if (std::holds_alternative<cr::p2p_call::GetTierSnapshot>(call)) {
      if (fail_snapshot) co_return std::unexpected(bridge::p2p_error("tier manager gone"));
      co_return cr::p2p_response::TierSnapshotValue{snapshot};
    }
    if (std::holds_alternative<cr::p2p_call::Init2ForInitDag>(call) && refuse_init2) {
      co_return std::unexpected(bridge::p2p_error("init2 refused"));
    }
    if (std::holds_alternative<cr::p2p_call::RegisterUserRpcBytesHandler>(call) && refuse_registrations) {
      co_return std::unexpected(bridge::p2p_error("no user rpc"));
    }
    if (const auto* bind = std::get_if<cr::p2p_call::RegistDispatchRaw>(&call)) {
      // A refused binding leaves the entry to the host, which releases it.
      if (refuse_dispatch) co_return std::unexpected(bridge::p2p_error("no dispatch"));
      dispatch[bind->msg_id] = std::make_shared<bridge::HostCallbackHandle>(bind->host_handler);
    }
    co_return cr::p2p_response::Unit{};
  }
  std::shared_ptr<Runtime> context_runtime() override { return runtime; }

  virtual Task<std::expected<bridge::RawCallResponse, P2pError>> answer_raw_call(bridge::RawCallRequest req) {
    if (req.node == "nobody") co_return std::unexpected(P2pError::other("no route"));
    if (raw_delay.count() > 0) co_await varnok_framework::sleep_for(raw_delay);
    bridge::RawCallResponse out;
    out.from_node = req.node;
    out.head.msg_id = req.msg_id + 1;
    out.local_observe.complete_pending_call_ts_us = req.timeout ? req.timeout->count() : -1;
    {
      std::lock_guard lock(mu);
      raw_calls.emplace_back(req.msg_id, req.timeout);
      const auto it = canned.find(req.msg_id);
      out.body = it != canned.end() ? it->second : Bytes::copy_from(req.body.serialize_part.as_string_view());
      last_raw_body = out.body;
    }
    out.head.serialize_part_length = static_cast<std::uint32_t>(out.body.size());
    co_return out;
  }
  Task<std::expected<bridge::RawCallResponse, P2pError>> call_raw_observed(bridge::RawCallRequest req) override {
    return answer_raw_call(std::move(req));
  }
  Task<std::expected<void, P2pError>> send_response_raw(bridge::RawResponseRequest req) override {
    std::lock_guard lock(mu);
    responses.push_back(std::move(req));
    co_return std::expected<void, P2pError>{};
  }
  bool same_share_group_as_self(std::string_view) override { return false; }
  Task<std::expected<void, std::string>> shutdown() override { co_return std::expected<void, std::string>{}; }
};

struct FakeFactory : bridge::CoreObjectFactory {
  explicit FakeFactory(std::shared_ptr<FakeP2p> module = std::make_shared<FakeP2p>()) : p2p(std::move(module)) {}
  std::shared_ptr<FakeP2p> p2p;
  std::atomic<int> p2p_constructs{0};
  std::atomic<int> failing_constructs{0};
  std::chrono::milliseconds construct_delay{0};
  Task<bridge::CallResult<std::shared_ptr<bridge::CoreClusterManager>>> construct_cluster_manager(
      cr::ClusterManagerNewArg) override {
    co_return std::make_shared<bridge::test_doubles::NoClusterManager>();
  }
  Task<bridge::CallResult<std::shared_ptr<bridge::CoreP2pModule>>> construct_p2p_module(
      std::shared_ptr<bridge::CoreClusterManager>, cr::P2pModuleNewArg) override {
    ++p2p_constructs;
    if (construct_delay.count() > 0) co_await varnok_framework::sleep_for(construct_delay);
    if (failing_constructs.load() > 0) {
      --failing_constructs;
      co_return std::unexpected(bridge::p2p_error("endpoint refused"));
    }
    co_return std::static_pointer_cast<bridge::CoreP2pModule>(p2p);
  }
  Task<bridge::CallResult<std::shared_ptr<bridge::CoreTransferEngine>>> construct_transfer_engine(
      std::shared_ptr<bridge::CoreClusterManager>, std::shared_ptr<bridge::CoreP2pModule>,
      cr::ClientTransferEngineNewArg) override {
    co_return std::unexpected(bridge::cluster_error("not used"));
  }
};

template <class P = FakeP2p>
class FakeLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    factory_->p2p->runtime = lib_rt_;
    bridge::set_core_object_factory(factory_);
    auto guard = rt_->enter();
    ASSERT_TRUE(varnok_davad_closed_sdk_consumer::ensure_host_callbacks_installed());
    const cr::ClosedRuntimeRequest construct = cr::request::ConstructClusterManager{};
    auto answer = run(varnok_davad_closed_sdk_consumer::runtime_invoke(construct));
    ASSERT_TRUE(answer.has_value());
    cluster_ = std::get<cr::response::Constructed>(*answer).handle;
    cr::P2pModuleNewArg arg;
    arg.disable_crossowner_ipc = true;
    module_ = varnok_davad::p2p::P2pModule::create(arg);
    framework_ = std::make_shared<TestFramework>(rt_, cluster_, module_);
  }
  void TearDown() override {
    if (framework_) framework_->stop();
    bridge::set_core_object_factory(nullptr);
  }
  void attach() { module_->attach_view(varnok_davad::p2p::P2pModuleView::create(framework_)); }
  P& fake() { return *p2p_; }

  // Runs a task on the module's runtime; a task that does not end within 30 s fails the test.
  template <class T>
  T run(Task<T> task) {
    auto got = rt_->block_on(varnok_framework::timeout(std::chrono::seconds(30), std::move(task)));
    EXPECT_TRUE(got.has_value() && got->has_value()) << "timed out or failed";
    return std::move(**got);
  }

  std::shared_ptr<Runtime> rt_ = Runtime::create({.name = "p2p-test", .worker_threads = 2});
  std::shared_ptr<Runtime> lib_rt_ = Runtime::create({.name = "p2p-lib", .worker_threads = 2});
  std::shared_ptr<P> p2p_ = std::make_shared<P>();
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>(p2p_);
  cr::ClosedRuntimeHandle cluster_;
  std::shared_ptr<varnok_davad::p2p::P2pModule> module_;
  std::shared_ptr<TestFramework> framework_;
};

}  // namespace varnok_davad_testing
