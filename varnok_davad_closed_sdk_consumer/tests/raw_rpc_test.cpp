// The raw peer call and response exports against a fake P2P module in the library's registry,
// with the module's body owners and its reading of the output view: immediate failures, the view,
// and owner balance on both sides.
#include <gtest/gtest.h>

#include "varnok_davad_closed_sdk/tests/no_cluster_manager.h"

#include <chrono>

#include "varnok_davad_closed_sdk/boundary.h"
#include "varnok_davad_closed_sdk/raw_rpc.h"
#include "varnok_davad_closed_sdk/registry.h"
#include "varnok_davad_closed_sdk_consumer/host_callbacks.h"
#include "varnok_davad_closed_sdk_consumer/raw_call_output.h"
#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"

namespace bridge = varnok_davad_closed_sdk;
namespace consumer = varnok_davad_closed_sdk_consumer;
namespace cr = varnok_davad_contract::closed_runtime;
using varnok_davad_contract::p2p::P2pError;
using varnok_framework::Bytes;
using varnok_framework::Runtime;
using varnok_framework::Task;

namespace {

using NoCluster = bridge::test_doubles::NoClusterManager;

// Echoes a raw call's body back as the response; records what a raw response was sent with.
struct EchoP2p : bridge::CoreP2pModule {
  std::shared_ptr<Runtime> runtime;
  bool share_group = false;
  bridge::RawResponseRequest last_response;

  Task<bridge::CallResult<cr::ClosedRuntimeP2pResponse>> call(cr::ClosedRuntimeP2pCall) override {
    co_return cr::p2p_response::Unit{};
  }
  Task<std::expected<void, std::string>> shutdown() override { co_return std::expected<void, std::string>{}; }
  std::shared_ptr<Runtime> context_runtime() override { return runtime; }
  Task<std::expected<bridge::RawCallResponse, P2pError>> call_raw_observed(bridge::RawCallRequest req) override {
    if (req.node == "nobody") co_return std::unexpected(P2pError::other("no route"));
    bridge::RawCallResponse out;
    out.from_node = req.node;
    out.head.msg_id = req.msg_id + 1;
    out.head.task_id = 42;
    out.head.relay.logical_source_peer_id = req.node;
    out.head.serialize_part_length = static_cast<std::uint32_t>(req.body.serialize_part.size());
    std::string joined(req.body.serialize_part.as_string_view());
    for (const auto& part : req.body.raw_bytes) {
      out.head.raw_bytes_length.push_back(static_cast<std::uint32_t>(part.size()));
      joined += part.as_string_view();
    }
    out.body = Bytes::from_string(std::move(joined));
    out.local_observe = {1, 2, 3, req.timeout ? req.timeout->count() : -1};
    out.request_path_kind = cr::RpcCallRequestPathKind::Slow;
    co_return out;
  }
  Task<std::expected<void, P2pError>> send_response_raw(bridge::RawResponseRequest req) override {
    last_response = std::move(req);
    co_return std::expected<void, P2pError>{};
  }
  bool same_share_group_as_self(std::string_view) override { return share_group; }
};

struct Completion {
  std::int32_t status;
  Bytes payload;
};

class RawRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    auto guard = module_rt_->enter();
    ASSERT_TRUE(consumer::ensure_host_callbacks_installed());
    p2p_->runtime = p2p_rt_;
    cluster_ = bridge::RuntimeHandleRegistry::global().insert_cluster_manager(std::make_shared<NoCluster>());
    handle_ = bridge::RuntimeHandleRegistry::global().insert_p2p_module(p2p_, cluster_.raw).value().raw;
  }
  void TearDown() override {
    ASSERT_TRUE(bridge::RuntimeHandleRegistry::global().take_p2p_module(handle_));
    ASSERT_TRUE(bridge::RuntimeHandleRegistry::global().take_cluster_manager(cluster_.raw));
  }

  // Submits through `submit` and waits (bounded) for the one completion.
  template <class F>
  Completion submit(F f) {
    auto [tx, rx] = varnok_framework::oneshot<std::pair<std::int32_t, Bytes>>();
    auto* state = new consumer::RuntimeCompletionState{std::move(tx)};
    const std::int32_t rc = f(state, &consumer::runtime_completion_callback);
    EXPECT_EQ(rc, 0);
    auto got = module_rt_->block_on(varnok_framework::timeout(std::chrono::seconds(10), rx.recv())).value();
    EXPECT_TRUE(got.has_value() && got->has_value());
    return Completion{(**got).first, std::move((**got).second)};
  }
  Completion call(P2pCallRawObservedRequest req, size_t len = sizeof(P2pCallRawObservedRequest)) {
    return submit([&](void* user, RuntimeCompletionFn fn) {
      return varnok_davad_closed_p2p_call_raw_observed_async(&req, len, user, fn);
    });
  }
  static cr::ClosedRuntimeError error_of(const Completion& c) {
    EXPECT_EQ(c.status, 1);
    return varnok_davad_contract::codec::decode<cr::ClosedRuntimeError>(c.payload.span()).value();
  }
  P2pCallRawObservedRequest call_request(std::string_view node, HostBodyOwner* body) const {
    P2pCallRawObservedRequest req{};
    req.handle_kind = 1;
    req.handle_raw = handle_;
    req.node_ptr = reinterpret_cast<const uint8_t*>(node.data());
    req.node_len = node.size();
    req.msg_id = 9;
    req.has_timeout = 1;
    req.timeout_ms = 250;
    req.body = consumer::WireBodyPartsOwner::view(body);
    return req;
  }

  std::shared_ptr<Runtime> module_rt_ = Runtime::create({.name = "raw-module", .worker_threads = 2});
  std::shared_ptr<Runtime> p2p_rt_ = Runtime::create({.name = "raw-p2p", .worker_threads = 2});
  std::shared_ptr<EchoP2p> p2p_ = std::make_shared<EchoP2p>();
  cr::ClosedRuntimeHandle cluster_{};
  std::uint64_t handle_ = 0;
};

}  // namespace

TEST_F(RawRpc, CallCompletesWithAViewIntoTheResponse) {
  const Bytes serialize = Bytes::copy_from("ser");
  HostBodyOwner* body =
      consumer::WireBodyPartsOwner::create(serialize, {Bytes::copy_from("ab"), Bytes::copy_from("cde")}).value().into_handle();
  const Completion done = call(call_request("peer-1", body));
  consumer::release_wire_body_owner_ref(body);
  ASSERT_EQ(done.status, 0);
  // The library dropped every reference it took on the host body.
  EXPECT_EQ(serialize.use_count(), 1);

  auto out = consumer::decode_call_raw_observed_output_view(done.payload).value();
  EXPECT_EQ(out.from_node, "peer-1");
  EXPECT_EQ(out.head.msg_id, 10u);
  EXPECT_EQ(out.head.task_id, 42u);
  EXPECT_EQ(out.head.relay.logical_source_peer_id, "peer-1");
  EXPECT_EQ(out.head.serialize_part_length, 3u);
  EXPECT_EQ(out.head.raw_bytes_length, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(out.body.as_string_view(), "serabcde");
  EXPECT_EQ(out.local_observe.complete_pending_call_ts_us, 250);  // the time-out reached the module
  EXPECT_EQ(out.request_path_kind, cr::RpcCallRequestPathKind::Slow);
}

TEST_F(RawRpc, ImmediateFailuresCompleteBeforeReturning) {
  const Bytes serialize = Bytes::copy_from("s");
  HostBodyOwner* body = consumer::WireBodyPartsOwner::create(serialize, {}).value().into_handle();
  const auto good = call_request("peer", body);
  const std::string bad_utf8 = "\xff";

  EXPECT_EQ(error_of(call(good, 111)), bridge::decode_request_error("p2p_call_raw_observed request size mismatch: expected=112 actual=111"));
  auto wrong_kind = good;
  wrong_kind.handle_kind = 0;
  EXPECT_EQ(error_of(call(wrong_kind)), (cr::ClosedRuntimeError{cr::error::HandleKindMismatch{
                                            cr::ClosedRuntimeHandleKind::P2pModule, cr::ClosedRuntimeHandleKind::ClusterManager, handle_}}));
  auto unknown = good;
  unknown.handle_raw = 987654;
  EXPECT_EQ(error_of(call(unknown)), (cr::ClosedRuntimeError{cr::error::InvalidHandle{cr::ClosedRuntimeHandleKind::P2pModule, 987654}}));
  auto null_node = good;
  null_node.node_ptr = nullptr;
  null_node.node_len = 3;
  EXPECT_EQ(error_of(call(null_node)), bridge::decode_request_error("raw slice ptr is null while len > 0"));
  auto invalid_node = call_request(bad_utf8, body);
  EXPECT_TRUE(std::get<cr::error::DecodeRequest>(error_of(call(invalid_node))).detail.starts_with("node is not valid UTF-8: "));
  auto no_owner = good;
  no_owner.body.owner_handle = nullptr;
  EXPECT_EQ(error_of(call(no_owner)),
            bridge::decode_request_error("wire body owner_handle is zero; move-only contract requires owner transfer"));
  EXPECT_EQ(error_of(call(call_request("nobody", body))), bridge::p2p_error(P2pError::other("no route")));
  EXPECT_EQ(varnok_davad_closed_p2p_call_raw_observed_async(&good, sizeof(good), nullptr, nullptr), -1);

  // A module whose runtime context is gone refuses, and gives the borrowed body back.
  p2p_->runtime = nullptr;
  EXPECT_EQ(error_of(call(good)), (cr::ClosedRuntimeError{cr::error::InvalidHandle{cr::ClosedRuntimeHandleKind::P2pModule, handle_}}));
  consumer::release_wire_body_owner_ref(body);
  EXPECT_EQ(serialize.use_count(), 1);
}

TEST_F(RawRpc, ResponseChoosesItsHopAndCompletesWithDropped) {
  const Bytes serialize = Bytes::copy_from("resp");
  HostBodyOwner* body = consumer::WireBodyPartsOwner::create(serialize, {}).value().into_handle();
  const auto send = [&](std::uint32_t msg_id, size_t len = sizeof(P2pSendResponseRawRequest)) {
    P2pSendResponseRawRequest req{};
    req.handle_kind = 1;
    req.handle_raw = handle_;
    const std::string_view target = "caller", hop = "relay";
    req.logical_target_ptr = reinterpret_cast<const uint8_t*>(target.data());
    req.logical_target_len = target.size();
    req.reply_next_hop_ptr = reinterpret_cast<const uint8_t*>(hop.data());
    req.reply_next_hop_len = hop.size();
    req.task_id = 5;
    req.msg_id = msg_id;
    req.request_local_observe[0] = 10;
    req.request_local_observe[3] = 40;
    req.body = consumer::WireBodyPartsOwner::view(body);
    return submit([&](void* user, RuntimeCompletionFn fn) {
      return varnok_davad_closed_p2p_send_response_raw_async(&req, len, user, fn);
    });
  };
  const auto dropped = send(7002);
  ASSERT_EQ(dropped.status, 0);
  EXPECT_EQ(varnok_davad_contract::codec::decode<cr::ClosedRuntimeResponse>(dropped.payload.span()).value(),
            cr::ClosedRuntimeResponse{cr::response::Dropped{}});
  EXPECT_EQ(p2p_->last_response.next_hop, "relay");
  EXPECT_EQ(p2p_->last_response.request_observe, (std::array<std::int64_t, 9>{10, 10, 0, 0, 0, 0, 0, 0, 40}));
  p2p_->share_group = true;
  ASSERT_EQ(send(7002).status, 0);
  EXPECT_EQ(p2p_->last_response.next_hop, "caller");
  ASSERT_EQ(send(7001).status, 0);
  EXPECT_EQ(p2p_->last_response.next_hop, "relay");
  EXPECT_EQ(error_of(send(7002, 151)),
            bridge::decode_request_error("p2p_send_response_raw request size mismatch: expected=152 actual=151"));
  p2p_->last_response = {};
  consumer::release_wire_body_owner_ref(body);
  EXPECT_EQ(serialize.use_count(), 1);
}

TEST(RawCallOutputView, DecodingChecksAndOwnerRelease) {
  const Bytes body = Bytes::copy_from("headraw");
  const auto make_view = [&](std::uint32_t serialize_len, std::vector<std::uint32_t> lengths) {
    bridge::RawCallResponse response;
    response.from_node = "n";
    response.head.serialize_part_length = serialize_len;
    response.head.raw_bytes_length = std::move(lengths);
    response.body = body;
    return bridge::call_raw_observed_output_view_from_private(std::move(response));
  };
  // The library refuses lengths that do not add up, and frees the owner it built.
  EXPECT_EQ(make_view(4, {2}).error(),
            (cr::ClosedRuntimeError{cr::error::InvalidResponse{"call_raw_observed response body length mismatch: expected=6 actual=7"}}));
  EXPECT_EQ(body.use_count(), 1);

  const auto as_payload = [](const CallRawObservedOutputView& v) { return Bytes::copy_from(std::as_bytes(std::span(&v, 1))); };
  auto good = make_view(4, {3}).value();
  EXPECT_EQ(good.serialize_part_ptr, good.full_body_ptr);
  struct Case {
    std::function<void(CallRawObservedOutputView&)> spoil;
    std::string text;
  };
  const Case cases[] = {
      {[](auto& v) { v.request_path_kind = 3; }, "closed SDK call_raw_observed request_path_kind is invalid: 3"},
      {[](auto& v) { v.serialize_part_len = 9; }, "closed SDK call_raw_observed serialize_part overflow: serialize_len=9 full_len=7"},
      {[](auto& v) { v.serialize_part_len = 1; }, "closed SDK call_raw_observed body length mismatch: expected=4 full_len=7"},
      {[](auto& v) { v.serialize_part_ptr = nullptr; }, "closed SDK call_raw_observed serialize_part does not start at full_body"},
      {[](auto& v) { v.from_node_ptr = reinterpret_cast<const uint8_t*>("\xff"); }, ""},
  };
  for (const auto& c : cases) {
    auto view = make_view(4, {3}).value();
    c.spoil(view);
    auto out = consumer::decode_call_raw_observed_output_view(as_payload(view));
    ASSERT_FALSE(out);
    if (c.text.empty()) {
      EXPECT_TRUE(out.error().display().find("from_node is not valid UTF-8") != std::string::npos) << out.error().display();
    } else {
      EXPECT_EQ(out.error().display(), "closed SDK runtime payload decode failed: " + c.text);
    }
    EXPECT_EQ(body.use_count(), 2);  // only `good` still holds the response
  }
  EXPECT_FALSE(consumer::decode_call_raw_observed_output_view(Bytes::copy_from("short")));
  {
    auto out = consumer::decode_call_raw_observed_output_view(as_payload(good)).value();
    EXPECT_EQ(out.body.as_string_view(), "headraw");
  }
  // The body took the view's one reference over and gave it back.
  EXPECT_EQ(body.use_count(), 1);
}
