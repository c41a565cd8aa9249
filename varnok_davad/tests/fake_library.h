// Test doubles for the module side over the library's real C interface, installed behind the
// library's object factory: a scriptable cluster manager (answers, failures, event streams), a fake
// P2P module, and a transfer engine that records its calls and gives a transfer's lease back through
// the host callback; the least of a framework container holding a P2pModule and a ClusterManager
// built over the fake cluster manager, and the fixture that wires them (a module not yet attached
// to its view).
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

#include "varnok_davad/cluster_manager.h"
#include "varnok_davad/p2p_module.h"
#include "varnok_davad/tests/test_framework.h"
#include "varnok_davad_closed_sdk/boundary.h"
#include "varnok_davad_closed_sdk/dispatch.h"
#include "varnok_davad_closed_sdk/host_bridge.h"
#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"
#include "varnok_framework/channel.h"

namespace varnok_davad_testing {

namespace bridge = varnok_davad_closed_sdk;
namespace cr = varnok_davad_contract::closed_runtime;
using varnok_davad_contract::p2p::P2pError;
using varnok_framework::Bytes;
using varnok_framework::Runtime;
using varnok_framework::Task;

// One member-event subscription: items pushed by the test, Closed once it is ended.
class FakeEventStream final : public bridge::CoreClusterEventStream {
 public:
  FakeEventStream() : FakeEventStream(varnok_framework::mpsc_unbounded<cr::ClosedRuntimeClusterEventStreamItem>()) {}
  void push(cr::ClosedRuntimeClusterEventStreamItem item) { (void)tx_.send(std::move(item)); }
  Task<bridge::CallResult<cr::ClosedRuntimeClusterEventStreamItem>> next() override {
    auto item = co_await rx_.recv();
    if (!item) co_return cr::cluster_event_item::Closed{};
    co_return std::move(*item);
  }

 private:
  using Item = cr::ClosedRuntimeClusterEventStreamItem;
  explicit FakeEventStream(std::pair<varnok_framework::UnboundedSender<Item>, varnok_framework::Receiver<Item>> ch)
      : tx_(std::move(ch.first)), rx_(std::move(ch.second)) {}
  varnok_framework::UnboundedSender<Item> tx_;
  varnok_framework::Receiver<Item> rx_;
};

// This node's resolved RDMA configurations, as the test queued them; then Closed.
class FakeRdmaStream final : public bridge::CoreRdmaResolvedConfigStream {
 public:
  explicit FakeRdmaStream(std::vector<cr::MemberRdmaResolvedConfig> configs) : configs_(std::move(configs)) {}
  Task<bridge::CallResult<cr::ClosedRuntimeClusterRdmaResolvedConfigStreamItem>> next() override {
    if (next_ == configs_.size()) co_return cr::rdma_config_item::Closed{};
    co_return cr::rdma_config_item::Config{configs_[next_++]};
  }

 private:
  std::vector<cr::MemberRdmaResolvedConfig> configs_;
  std::size_t next_ = 0;
};

// The library's cluster manager: answers from `self` and `members`, counts calls by index, and
// fails or mis-answers the calls it is told to.
struct FakeClusterLibrary final : bridge::CoreClusterManager {
  std::mutex mu;
  std::string id = "self";
  std::string cluster = "fake-cluster";
  cr::ClusterMember self;
  std::vector<cr::ClusterMember> members;
  std::map<std::size_t, cr::ClosedRuntimeError> failures;
  std::map<std::size_t, cr::ClosedRuntimeClusterManagerResponse> wrong_answers;
  std::map<std::size_t, int> calls;
  std::vector<std::shared_ptr<FakeEventStream>> streams;
  std::optional<cr::ClosedRuntimeError> refuse_streams;
  std::vector<cr::ClosedRuntimeClusterManagerCall> link_reports;
  std::vector<cr::MemberRdmaResolvedConfig> rdma_configs;  // what a resolved-configuration stream yields
  int shutdowns = 0;

  FakeClusterLibrary() { self.id = id; }

  int count(std::size_t index) {
    std::lock_guard lock(mu);
    return calls[index];
  }
  int streams_opened() {
    std::lock_guard lock(mu);
    return static_cast<int>(streams.size());
  }
  // To the newest stream (the one a running mirror reads).
  void push(cr::ClosedRuntimeClusterEventStreamItem item) {
    std::lock_guard lock(mu);
    streams.back()->push(std::move(item));
  }

  Task<bridge::CallResult<cr::ClosedRuntimeClusterManagerResponse>> call(cr::ClosedRuntimeClusterManagerCall call) override {
    namespace cmr = cr::cluster_manager_response;
    namespace cmc = cr::cluster_manager_call;
    std::lock_guard lock(mu);
    const std::size_t index = call.index();
    ++calls[index];
    if (auto it = failures.find(index); it != failures.end()) co_return std::unexpected(it->second);
    if (auto it = wrong_answers.find(index); it != wrong_answers.end()) co_return it->second;
    if (std::holds_alternative<cmc::GetMemberId>(call)) co_return cmr::StringValue{id};
    if (std::holds_alternative<cmc::GetClusterName>(call)) co_return cmr::StringValue{cluster};
    if (std::holds_alternative<cmc::GetSelfInfo>(call)) co_return cmr::ClusterMemberValue{self};
    if (std::holds_alternative<cmc::GetMembers>(call)) co_return cmr::ClusterMembersValue{members};
    if (std::holds_alternative<cmc::GetSelfRdmaResolvedConfig>(call)) {
      cr::MemberRdmaResolvedConfig config;
      config.node_start_time = self.node_start_time;
      co_return cmr::MemberRdmaResolvedConfigValue{config};
    }
    if (auto* bind = std::get_if<cmc::SetSelfShareGroupBinding>(&call)) {
      self.metadata["shared_storage_node_id"] = bind->owner.owner_id;
      self.metadata["shared_storage_node_start_time"] = std::to_string(bind->owner.owner_start_time);
    }
    if (auto* sub = std::get_if<cmc::SetSelfSubCluster>(&call)) self.sub_cluster = sub->sub_cluster;
    if (std::holds_alternative<cmc::ReportTransferLinkP2p>(call) || std::holds_alternative<cmc::ReportTransferLinkTe>(call)) {
      link_reports.push_back(call);
    }
    co_return cmr::Unit{};
  }
  bridge::CallResult<std::shared_ptr<bridge::CoreClusterEventStream>> open_event_stream() override {
    std::lock_guard lock(mu);
    if (refuse_streams) return std::unexpected(*refuse_streams);
    streams.push_back(std::make_shared<FakeEventStream>());
    return streams.back();
  }
  bridge::CallResult<std::shared_ptr<bridge::CoreRdmaResolvedConfigStream>> open_rdma_resolved_config_stream() override {
    std::lock_guard lock(mu);
    return std::make_shared<FakeRdmaStream>(rdma_configs);
  }
  Task<void> shutdown() override {
    std::lock_guard lock(mu);
    ++shutdowns;
    co_return;
  }
};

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
  // The user-RPC handlers it accepted, by path; like the library, it releases them when it goes.
  std::map<std::string, std::shared_ptr<bridge::HostCallbackHandle>> user_rpc;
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
    if (const auto* user = std::get_if<cr::p2p_call::RegisterUserRpcBytesHandler>(&call)) {
      if (refuse_registrations) co_return std::unexpected(bridge::p2p_error("no user rpc"));
      user_rpc[user->path] = std::make_shared<bridge::HostCallbackHandle>(user->host_handler);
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

// The library's transfer engine: records every call; a transfer that carries a lease gives it
// back through the host's open-runtime callback when it is over, as the real engine does.
struct FakeTransferEngine final : bridge::CoreTransferEngine {
  std::mutex mu;
  std::vector<cr::ClosedRuntimeTransferEngineCall> log;
  std::optional<cr::ClosedRuntimeError> fail_update;
  std::optional<cr::ClosedRuntimeError> fail_init;
  std::optional<cr::ClosedRuntimeError> fail_transfer;
  std::optional<cr::ClosedRuntimeTransferEngineResponse> transfer_answer;  // instead of a breakdown
  bool give_lease_back = true;
  std::chrono::milliseconds transfer_delay{0};
  std::optional<std::uint64_t> callback;
  int closes = 0;

  template <class Call>
  std::vector<Call> calls_of() {
    std::lock_guard lock(mu);
    std::vector<Call> out;
    for (const auto& c : log) {
      if (const auto* hit = std::get_if<Call>(&c)) out.push_back(*hit);
    }
    return out;
  }

  Task<bridge::CallResult<cr::ClosedRuntimeTransferEngineResponse>> call(cr::ClosedRuntimeTransferEngineCall call,
                                                                         bridge::TransferEngineCallContext) override {
    namespace tec = cr::transfer_engine_call;
    std::unique_lock lock(mu);
    log.push_back(call);
    if (std::holds_alternative<tec::UpdateRuntimeConfig>(call) && fail_update) co_return std::unexpected(*fail_update);
    if (const auto* init = std::get_if<tec::Init2ForInitDag>(&call)) {
      if (fail_init) co_return std::unexpected(*fail_init);
      callback = init->open_runtime_callback;
    }
    const auto* transfer = std::get_if<tec::TransferData>(&call);
    if (transfer == nullptr) co_return cr::transfer_engine_response::Unit{};
    const auto lease = transfer->lease_handle;
    const auto delay = transfer_delay;
    const auto failure = fail_transfer;
    const auto answer = transfer_answer;
    const bool give_back = give_lease_back && lease && callback;
    const std::uint64_t host = callback.value_or(0);
    lock.unlock();
    if (delay.count() > 0) co_await varnok_framework::sleep_for(delay);
    if (failure) co_return std::unexpected(*failure);
    if (give_back) {
      const cr::ClosedRuntimeTransferEngineOpenRuntimeRequest drop = cr::orq::DropLocalSegmentGuard{*lease};
      const auto bytes = varnok_davad_contract::codec::encode(drop);
      auto released = co_await bridge::call_host_async_bytes(host, bytes);
      (void)released;
    }
    if (answer) co_return *answer;
    cr::TransferBreakdown breakdown;
    breakdown.remote_transfer = transfer->peer.has_value();
    breakdown.poll_iters = 1;
    co_return cr::transfer_engine_response::TransferBreakdownValue{breakdown};
  }
  Task<void> close() override {
    std::lock_guard lock(mu);
    ++closes;
    co_return;
  }
};

struct FakeFactory : bridge::CoreObjectFactory {
  explicit FakeFactory(std::shared_ptr<FakeP2p> module = std::make_shared<FakeP2p>()) : p2p(std::move(module)) {}
  std::shared_ptr<FakeP2p> p2p;
  std::shared_ptr<FakeClusterLibrary> cluster = std::make_shared<FakeClusterLibrary>();
  std::shared_ptr<FakeTransferEngine> engine = std::make_shared<FakeTransferEngine>();
  std::atomic<int> p2p_constructs{0};
  std::atomic<int> failing_constructs{0};
  std::chrono::milliseconds construct_delay{0};
  std::atomic<int> cluster_constructs{0};
  std::optional<cr::ClosedRuntimeError> refuse_cluster;
  std::atomic<int> engine_constructs{0};
  std::atomic<int> failing_engine_constructs{0};

  Task<bridge::CallResult<std::shared_ptr<bridge::CoreClusterManager>>> construct_cluster_manager(
      cr::ClusterManagerNewArg) override {
    ++cluster_constructs;
    if (refuse_cluster) co_return std::unexpected(*refuse_cluster);
    co_return std::static_pointer_cast<bridge::CoreClusterManager>(cluster);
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
    ++engine_constructs;
    co_await varnok_framework::sleep_for(std::chrono::milliseconds(20));  // concurrent first callers pile up
    if (failing_engine_constructs.load() > 0) {
      --failing_engine_constructs;
      co_return std::unexpected(bridge::transfer_engine_error("engine refused"));
    }
    co_return std::static_pointer_cast<bridge::CoreTransferEngine>(engine);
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
    cr::ClusterManagerNewArg cluster_arg;
    cluster_arg.cluster_name = "fake-cluster";
    auto cluster = run(varnok_davad::cluster::ClusterManager::construct(std::move(cluster_arg)));
    ASSERT_TRUE(cluster.has_value());
    cluster_ = std::move(*cluster);
    cr::P2pModuleNewArg arg;
    arg.disable_crossowner_ipc = true;
    module_ = varnok_davad::p2p::P2pModule::create(arg);
    framework_ = std::make_shared<TestFramework>(rt_, cluster_, module_);
  }
  void TearDown() override {
    if (framework_) framework_->stop();
    bridge::set_core_object_factory(nullptr);
    // The library lets go of the host's handlers when its module goes; the fake module may outlive
    // the test in the library's handle table, so it lets go here.
    std::lock_guard lock(factory_->p2p->mu);
    factory_->p2p->dispatch.clear();
    factory_->p2p->user_rpc.clear();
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
  std::shared_ptr<varnok_davad::cluster::ClusterManager> cluster_;
  std::shared_ptr<varnok_davad::p2p::P2pModule> module_;
  std::shared_ptr<TestFramework> framework_;
};

}  // namespace varnok_davad_testing
