// The dispatcher and registry with fake library objects: handle kinds, bindings, drop order and
// stream pulls.
#include <deque>

#include <gtest/gtest.h>

#include "varnok_davad_closed_sdk/dispatch.h"

namespace cr = varnok_davad_contract::closed_runtime;
using namespace varnok_davad_closed_sdk;
using Kind = cr::ClosedRuntimeHandleKind;

namespace {

struct FakeEvents : CoreClusterEventStream {
  std::deque<cr::ClosedRuntimeClusterEventStreamItem> items;
  Task<CallResult<cr::ClosedRuntimeClusterEventStreamItem>> next() override {
    if (items.empty()) co_return cr::cluster_event_item::Closed{};
    auto item = std::move(items.front());
    items.pop_front();
    co_return item;
  }
};

struct FakeManager : CoreClusterManager {
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  Task<CallResult<cr::ClosedRuntimeClusterManagerResponse>> call(cr::ClosedRuntimeClusterManagerCall) override {
    co_return cr::cmr::StringValue{"name"};
  }
  CallResult<std::shared_ptr<CoreClusterEventStream>> open_event_stream() override { return events; }
  CallResult<std::shared_ptr<CoreRdmaResolvedConfigStream>> open_rdma_resolved_config_stream() override {
    return std::unexpected(cr::error::Cluster{"no rdma"});
  }
  Task<void> shutdown() override { co_return; }
};

struct FakeP2p : CoreP2pModule {
  Task<CallResult<cr::ClosedRuntimeP2pResponse>> call(cr::ClosedRuntimeP2pCall) override {
    co_return cr::p2p_response::Unit{};
  }
  Task<std::expected<void, std::string>> shutdown() override { co_return std::expected<void, std::string>{}; }
  std::shared_ptr<varnok_framework::Runtime> context_runtime() override { return nullptr; }
  Task<std::expected<RawCallResponse, varnok_davad_contract::p2p::P2pError>> call_raw_observed(RawCallRequest) override {
    co_return std::unexpected(varnok_davad_contract::p2p::P2pError::other("not used"));
  }
  Task<std::expected<void, varnok_davad_contract::p2p::P2pError>> send_response_raw(RawResponseRequest) override {
    co_return std::unexpected(varnok_davad_contract::p2p::P2pError::other("not used"));
  }
  bool same_share_group_as_self(std::string_view) override { return false; }
};

// Refuses a start step when asked to; remembers the callback each call was given.
struct FakeEngine : CoreTransferEngine {
  Task<CallResult<cr::ClosedRuntimeTransferEngineResponse>> call(cr::ClosedRuntimeTransferEngineCall call,
                                                                 TransferEngineCallContext context) override {
    seen_callback = context.open_runtime_callback;
    if (std::holds_alternative<cr::tec::Init2ForInitDag>(call) && refuse_start) {
      co_return std::unexpected(cr::error::TransferEngine{"Create transfer engine failed: detail=attach refused"});
    }
    co_return cr::ter::Unit{};
  }
  bool refuse_start = false;
  std::optional<std::uint64_t> seen_callback;
  Task<void> close() override { co_return; }
};

struct FakeFactory : CoreObjectFactory {
  Task<CallResult<std::shared_ptr<CoreClusterManager>>> construct_cluster_manager(cr::ClusterManagerNewArg) override {
    co_return std::make_shared<FakeManager>();
  }
  Task<CallResult<std::shared_ptr<CoreP2pModule>>> construct_p2p_module(std::shared_ptr<CoreClusterManager>,
                                                                        cr::P2pModuleNewArg) override {
    co_return std::make_shared<FakeP2p>();
  }
  Task<CallResult<std::shared_ptr<CoreTransferEngine>>> construct_transfer_engine(
      std::shared_ptr<CoreClusterManager>, std::shared_ptr<CoreP2pModule>, cr::ClientTransferEngineNewArg) override {
    co_return std::make_shared<FakeEngine>();
  }
};

class Dispatch : public ::testing::Test {
 protected:
  CallResult<cr::ClosedRuntimeResponse> run(cr::ClosedRuntimeRequest request) {
    return runtime_->block_on(handle_runtime_request(registry_, &factory_, std::move(request))).value();
  }
  cr::ClosedRuntimeHandle construct(cr::ClosedRuntimeRequest request) {
    auto out = run(std::move(request));
    return std::get<cr::response::Constructed>(out.value()).handle;
  }
  static cr::ClosedRuntimeHandle h(Kind kind, std::uint64_t raw) { return {kind, raw}; }

  std::shared_ptr<varnok_framework::Runtime> runtime_ =
      varnok_framework::Runtime::create({.name = "dispatch-test", .worker_threads = 2});
  RuntimeHandleRegistry registry_;
  FakeFactory factory_;
};

TEST_F(Dispatch, ConstructsBindAndDropInOrder) {
  const auto cm = construct(cr::request::ConstructClusterManager{});
  const auto p2p = construct(cr::request::ConstructP2pModule{cm, {}});
  const auto te = construct(cr::request::ConstructClientTransferEngineCore{cm, p2p, {}});
  EXPECT_EQ(cm, h(Kind::ClusterManager, 1));
  EXPECT_EQ(p2p, h(Kind::P2pModule, 2));
  EXPECT_EQ(te, h(Kind::ClientTransferEngineCore, 3));

  EXPECT_EQ(run(cr::request::Drop{cm}).error(),
            cr::ClosedRuntimeError{cr::error::Internal{"ClusterManager handle 1 still has live runtime dependents"}});
  EXPECT_EQ(run(cr::request::Drop{p2p}).error(),
            cr::ClosedRuntimeError{cr::error::Internal{"P2pModule handle 2 still has live ClientTransferEngineCore dependents"}});
  // Refusals change nothing: the objects still answer.
  EXPECT_TRUE(run(cr::request::P2p{p2p, cr::p2p_call::Init3ForInitDag{}}).has_value());

  EXPECT_TRUE(std::holds_alternative<cr::response::Dropped>(run(cr::request::Drop{te}).value()));
  EXPECT_TRUE(std::holds_alternative<cr::response::Dropped>(run(cr::request::Drop{p2p}).value()));
  EXPECT_TRUE(std::holds_alternative<cr::response::Dropped>(run(cr::request::Drop{cm}).value()));
  EXPECT_EQ(run(cr::request::Drop{cm}).error(), (cr::ClosedRuntimeError{cr::error::InvalidHandle{Kind::ClusterManager, 1}}));
  EXPECT_TRUE(registry_.live_handles().empty());
}

TEST_F(Dispatch, OnlyASuccessfulFirstStartKeepsTheHostCallback) {
  const auto cm = construct(cr::request::ConstructClusterManager{});
  const auto p2p = construct(cr::request::ConstructP2pModule{cm, {}});
  const auto te = construct(cr::request::ConstructClientTransferEngineCore{cm, p2p, {}});
  auto engine = std::static_pointer_cast<FakeEngine>(registry_.get_transfer_engine(te.raw).value());
  const auto call = [&](cr::ClosedRuntimeTransferEngineCall c) { return run(cr::request::TransferEngine{te, std::move(c)}); };

  EXPECT_TRUE(call(cr::tec::RuntimeConfig{}));
  EXPECT_EQ(engine->seen_callback, std::nullopt);
  engine->refuse_start = true;
  EXPECT_FALSE(call(cr::tec::Init2ForInitDag{11, true}));
  EXPECT_EQ(engine->seen_callback, 11u);
  EXPECT_FALSE(registry_.get_transfer_engine_open_runtime_callback(te.raw));  // still the host's

  engine->refuse_start = false;
  EXPECT_TRUE(call(cr::tec::Init2ForInitDag{12, true}));
  EXPECT_EQ(registry_.get_transfer_engine_open_runtime_callback(te.raw), 12u);
  // A refused second start leaves the first one's callback in place.
  engine->refuse_start = true;
  EXPECT_FALSE(call(cr::tec::Init2ForInitDag{13, true}));
  EXPECT_EQ(registry_.get_transfer_engine_open_runtime_callback(te.raw), 12u);
  EXPECT_TRUE(call(cr::tec::DrainInboundFastPathMessages{}));
  EXPECT_EQ(engine->seen_callback, 12u);
}

TEST_F(Dispatch, KindsAndBindingsAreChecked) {
  const auto cm1 = construct(cr::request::ConstructClusterManager{});
  const auto p2p = construct(cr::request::ConstructP2pModule{cm1, {}});
  const auto cm3 = construct(cr::request::ConstructClusterManager{});
  const struct {
    cr::ClosedRuntimeRequest request;
    cr::ClosedRuntimeError expected;
  } cases[] = {
      {cr::request::ConstructP2pModule{p2p, {}}, cr::error::HandleKindMismatch{Kind::ClusterManager, Kind::P2pModule, 2}},
      {cr::request::P2p{cm1, cr::p2p_call::Init3ForInitDag{}}, cr::error::HandleKindMismatch{Kind::P2pModule, Kind::ClusterManager, 1}},
      {cr::request::P2p{h(Kind::P2pModule, 99), cr::p2p_call::Init3ForInitDag{}}, cr::error::InvalidHandle{Kind::P2pModule, 99}},
      {cr::request::Drop{h(Kind::ClusterManager, 2)}, cr::error::InvalidHandle{Kind::ClusterManager, 2}},
      {cr::request::ConstructClientTransferEngineCore{cm3, p2p, {}},
       cr::error::Internal{"P2pModule handle 2 is bound to ClusterManager handle 1, not 3"}},
      {cr::request::NextClusterEventStreamItem{h(Kind::ClusterRdmaResolvedConfigStream, 1)},
       cr::error::HandleKindMismatch{Kind::ClusterEventStream, Kind::ClusterRdmaResolvedConfigStream, 1}},
  };
  for (const auto& c : cases) {
    auto out = run(c.request);
    ASSERT_FALSE(out.has_value()) << cr::display(c.request);
    EXPECT_EQ(out.error(), c.expected) << cr::display(out.error());
  }
  EXPECT_EQ(registry_.live_handles().size(), 3u);  // nothing registered by the failures
}

TEST_F(Dispatch, EventStreamServesItemsInOrderThenClosed) {
  const auto cm = construct(cr::request::ConstructClusterManager{});
  auto manager = std::static_pointer_cast<FakeManager>(registry_.get_cluster_manager(cm.raw).value());
  manager->events->items = {cr::cluster_event_item::Event{varnok_davad_contract::MemberLeft{"a"}}, cr::cluster_event_item::Lagged{2}};
  const auto stream = construct(cr::request::ClusterManager{cm, cr::cmc::OpenClusterEventStream{}});
  EXPECT_EQ(stream.kind, Kind::ClusterEventStream);
  const auto pull = [&] {
    return cr::display(run(cr::request::NextClusterEventStreamItem{stream}).value());
  };
  EXPECT_EQ(pull(), R"(ClusterEventStreamItem { item: Event(MemberLeft { id: "a" }) })");
  EXPECT_EQ(pull(), "ClusterEventStreamItem { item: Lagged { skipped: 2 } }");
  EXPECT_EQ(pull(), "ClusterEventStreamItem { item: Closed }");
  EXPECT_EQ(pull(), "ClusterEventStreamItem { item: Closed }");
  EXPECT_EQ(cr::display(run(cr::request::ClusterManager{cm, cr::cmc::GetClusterName{}}).value()),
            R"(ClusterManager { response: StringValue("name") })");
  // A stream can be dropped while its cluster manager lives; the manager then drops.
  EXPECT_TRUE(run(cr::request::Drop{stream}).has_value());
  EXPECT_TRUE(run(cr::request::Drop{cm}).has_value());
}

}  // namespace
