// The library's host callback bridge driven against the module's real host-callback table, both
// linked into one process: every slot's checks, exactly-once completion (also for failing and
// dropped async handlers), release of callback entries and body-owner retain/release balance.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/poll.h"
#include "varnok_davad_closed_sdk/host_bridge.h"
#include "varnok_davad_closed_sdk_consumer/host_callbacks.h"
#include "varnok_framework/overloaded.h"

namespace bridge = varnok_davad_closed_sdk;
namespace consumer = varnok_davad_closed_sdk_consumer;
using varnok_framework::Bytes;
using varnok_framework::Runtime;
using varnok_framework::Task;

namespace {

std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class SyncEcho : public consumer::UserRpcBytesHandler {
 public:
  consumer::UserRpcBytesResult handle(std::string_view from_node, std::span<const std::byte> payload) override {
    const std::string text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (text == "fail") return std::unexpected(consumer::UserRpcBytesError{4, R"({"j":1})"});
    if (text == "throw") throw std::runtime_error("boom");
    consumer::UserRpcBytesOutput out{Bytes::copy_from(std::string(from_node) + ":" + text), {}};
    for (size_t i = 0; i < out.values.size(); ++i) out.values[i] = i + 1;
    return out;
  }
};

class AsyncEcho : public consumer::UserRpcBytesAsyncHandler {
 public:
  Task<consumer::UserRpcBytesResult> handle(std::string from_node, Bytes payload) override {
    const std::string text(payload.as_string_view());
    if (text == "throw") throw std::runtime_error("boom");
    if (text == "hang") {
      hanging.store(true);
      co_await varnok_framework::sleep_for(std::chrono::hours(1));
    }
    co_return consumer::UserRpcBytesOutput{Bytes::copy_from("async " + from_node + ":" + text), {}};
  }
  std::atomic<bool> hanging{false};
};

class HostBridge : public ::testing::Test {
 protected:
  // Registrations must run on a runtime of the module.
  std::uint64_t register_on(const std::shared_ptr<Runtime>& rt, consumer::RegisteredHostCallback cb) {
    auto guard = rt->enter();
    return std::visit(varnok_framework::Overloaded{
                          [](std::shared_ptr<consumer::HostDispatchHandler> h) {
                            return consumer::register_host_dispatch_callback(std::move(h)).value();
                          },
                          [](std::shared_ptr<consumer::HostAsyncBytesHandler> h) {
                            return consumer::register_host_async_bytes_callback(*h).value();
                          },
                          [](auto user_rpc) {
                            return consumer::register_host_user_rpc_callback(std::move(user_rpc)).value();
                          }},
                      std::move(cb));
  }
  template <class T>
  T run(Task<T> task) {
    return library_->block_on(std::move(task)).value();
  }

  std::shared_ptr<Runtime> module_ = Runtime::create({.name = "module-test", .worker_threads = 2});
  std::shared_ptr<Runtime> library_ = Runtime::create({.name = "library-test", .worker_threads = 2});
};

}  // namespace

TEST_F(HostBridge, TableIsInstalledOnceAndRegistrationNeedsARuntime) {
  const auto table = consumer::host_callbacks_table();
  EXPECT_EQ(table.version, 8u);
  auto sync = std::make_shared<SyncEcho>();
  const auto handle = register_on(module_, sync);
  ASSERT_TRUE(bridge::installed_host_callbacks());
  // Already installed: the library refuses a second table, the module never asks again.
  EXPECT_EQ(varnok_davad_closed_install_host_callbacks_v1(table), -1);
  EXPECT_TRUE(consumer::ensure_host_callbacks_installed());
  consumer::release_host_callback_handle(handle);

  auto outside = consumer::register_host_user_rpc_callback(std::make_shared<SyncEcho>());
  ASSERT_FALSE(outside);
  EXPECT_TRUE(std::holds_alternative<consumer::ClosedSdkConsumerError::HostCallbackRuntimeMissing>(outside.error().value));
}

TEST_F(HostBridge, SyncUserRpcResultsAndReleaseOfTheEntry) {
  auto sync = std::make_shared<SyncEcho>();
  std::weak_ptr<SyncEcho> alive = sync;
  {
    bridge::HostCallbackHandle held(register_on(module_, std::move(sync)));
    auto ok = bridge::call_host_user_rpc_sync(held.value(), "node-a", bytes_of("hi"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->payload.as_string_view(), "node-a:hi");
    EXPECT_EQ(ok->values[0], 1u);
    EXPECT_EQ(ok->values[8], 9u);

    auto failed = bridge::call_host_user_rpc_sync(held.value(), "node-a", bytes_of("fail"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (bridge::UserRpcBytesError{4, R"({"j":1})"}));

    auto thrown = bridge::call_host_user_rpc_sync(held.value(), "node-a", bytes_of("throw"));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), bridge::host_user_rpc_error("closed SDK host sync user-rpc callback panicked"));

    // A sync handler reached through the async slot completes before the submit returns.
    auto via_async = run(bridge::call_host_user_rpc_async(held.value(), "node-b", Bytes::copy_from("x")));
    ASSERT_TRUE(via_async);
    EXPECT_EQ(via_async->payload.as_string_view(), "node-b:x");
    EXPECT_FALSE(alive.expired());
  }
  // The library's handle went back to the host: the entry and its handler are gone.
  EXPECT_TRUE(alive.expired());
}

TEST_F(HostBridge, SlotChecks) {
  const auto table = consumer::host_callbacks_table();
  auto async_handle = register_on(module_, std::make_shared<AsyncEcho>());
  auto sync_handle = register_on(module_, std::make_shared<SyncEcho>());
  auto dispatch_handle = register_on(module_, std::make_shared<consumer::HostDispatchHandler>(
                                                  [](const consumer::HostDispatchRequestRef&, Bytes) {
                                                    return std::expected<void, consumer::P2pError>();
                                                  }));
  const auto failure_text = [](std::uint64_t handle, std::string_view from, const uint8_t* payload, size_t len) {
    auto result = bridge::call_host_user_rpc_sync(handle, from, std::as_bytes(std::span(payload, len)));
    return result ? std::string("ok") : result.error().error_json;
  };
  const auto other = [](std::string_view text) { return bridge::host_user_rpc_error(text).error_json; };
  const uint8_t five[5] = {};
  EXPECT_EQ(failure_text(sync_handle, "a", nullptr, 0), "ok");
  EXPECT_EQ(failure_text(sync_handle, "a", nullptr, 5), other("closed SDK host user-rpc payload ptr is null while len > 0"));
  EXPECT_EQ(failure_text(sync_handle, "\xff", five, 5),
            other("closed SDK host user-rpc from_node is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"));
  EXPECT_EQ(failure_text(0, "a", five, 5), other("closed SDK host callback handle not found: 0"));
  EXPECT_EQ(failure_text(async_handle, "a", five, 5),
            other("closed SDK non-sync-user-rpc callback was invoked through the sync user-rpc callback entrypoint"));
  auto wrong = run(bridge::call_host_user_rpc_async(dispatch_handle, "a", Bytes()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().error_json, other("closed SDK non-user-rpc callback was invoked through the user-rpc callback entrypoint"));

  // Null out-parameter or completion: -1, nothing done.
  const HostUserRpcRequest req{};
  EXPECT_EQ(table.user_rpc_bytes_handle_sync(sync_handle, &req, nullptr), -1);
  EXPECT_EQ(table.user_rpc_bytes_handle_async(sync_handle, &req, nullptr, nullptr), -1);
  EXPECT_EQ(table.async_bytes_handle_async(sync_handle, nullptr, 0, nullptr, nullptr), -1);
  EXPECT_EQ(table.dispatch_handle_async(dispatch_handle, nullptr, 0, nullptr, nullptr), -1);

  // Unexpected and malformed statuses from a host record.
  VarnokDavadClosedUserRpcCompletionResult rec{};
  rec.status = 7;
  EXPECT_EQ(bridge::decode_host_user_rpc_completion_result(rec).error(),
            bridge::host_user_rpc_error("closed SDK host user-rpc callback returned unexpected status=7"));
  rec = {};
  rec.status = 2;
  rec.error_code = 9;
  rec.data_ptr = static_cast<uint8_t*>(std::malloc(1));
  rec.data_ptr[0] = 0xff;
  rec.data_len = rec.data_cap = 1;
  auto bad_json = bridge::decode_host_user_rpc_completion_result(rec);
  EXPECT_EQ(bad_json.error().error_code, 9);
  EXPECT_TRUE(bad_json.error().error_json.starts_with("closed SDK host user-rpc error_json is not valid UTF-8: "));
  rec = {};
  rec.data_len = 12;  // null data_ptr: empty whatever the length says
  EXPECT_TRUE(bridge::decode_host_user_rpc_completion_result(rec)->payload.empty());

  for (auto h : {async_handle, sync_handle, dispatch_handle}) consumer::release_host_callback_handle(h);
}

TEST_F(HostBridge, AsyncUserRpcCompletesExactlyOnceEvenWhenTheHandlerFailsOrIsDropped) {
  auto echo = std::make_shared<AsyncEcho>();
  bridge::HostCallbackHandle held(register_on(module_, echo));
  auto ok = run(bridge::call_host_user_rpc_async(held.value(), "n", Bytes::copy_from("p")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload.as_string_view(), "async n:p");

  const auto no_answer = bridge::host_user_rpc_error("closed SDK host user-rpc handler ended without an answer");
  auto thrown = run(bridge::call_host_user_rpc_async(held.value(), "n", Bytes::copy_from("throw")));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), no_answer);

  // The handler's runtime goes away while the handler waits: the library still gets its answer.
  auto pending = library_->spawn(bridge::call_host_user_rpc_async(held.value(), "n", Bytes::copy_from("hang")));
  ASSERT_TRUE(varnok_testing::eventually([&] { return echo->hanging.load(); }));
  module_->shutdown();
  auto dropped = pending.join().value();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), no_answer);
}

TEST_F(HostBridge, AsyncBytes) {
  auto echo = std::make_shared<consumer::HostAsyncBytesHandler>([](Bytes req) -> Task<std::expected<Bytes, std::string>> {
    if (req.as_string_view() == "bad") co_return std::unexpected(std::string("no good"));
    co_return Bytes::copy_from("got " + std::string(req.as_string_view()));
  });
  const auto handle = register_on(module_, echo);
  auto ok = run(bridge::call_host_async_bytes(handle, bytes_of("x"))).value();
  EXPECT_EQ(ok.first, 0);
  EXPECT_EQ(ok.second.as_string_view(), "got x");
  auto empty = run(bridge::call_host_async_bytes(handle, {})).value();
  EXPECT_EQ(empty.second.as_string_view(), "got ");
  auto bad = run(bridge::call_host_async_bytes(handle, bytes_of("bad"))).value();
  EXPECT_EQ(bad.first, 1);
  EXPECT_EQ(bad.second.as_string_view(), "no good");
  const auto sync_handle = register_on(module_, std::make_shared<SyncEcho>());
  auto wrong = run(bridge::call_host_async_bytes(sync_handle, bytes_of("x"))).value();
  EXPECT_EQ(wrong.first, 1);
  EXPECT_EQ(wrong.second.as_string_view(), "closed SDK non-async-bytes callback was invoked through the async-bytes callback entrypoint");
  consumer::release_host_callback_handle(handle);
  consumer::release_host_callback_handle(sync_handle);
}

TEST_F(HostBridge, DispatchHandsTheBodyOverAndReportsFailuresOnStderr) {
  Bytes kept;
  std::string seen;
  auto handler = std::make_shared<consumer::HostDispatchHandler>(
      [&](const consumer::HostDispatchRequestRef& ref, Bytes body) -> std::expected<void, consumer::P2pError> {
        seen = fmt::format("{} {} {} {} {}", ref.reply_next_hop, ref.raw.msg_id, ref.raw.task_id,
                           ref.logical_source_peer_id, ref.raw.frame_recv_done_ts_us);
        if (body.as_string_view() == "ser") return std::unexpected(consumer::P2pError::other("nope"));
        kept = std::move(body);
        return {};
      });
  const auto handle = register_on(module_, handler);
  varnok_davad_contract::p2p::wire::MsgPackHeadMeta head;
  head.msg_id = 17;
  head.task_id = 99;
  head.relay.logical_source_peer_id = "src";
  head.serialize_part_length = 3;
  head.raw_bytes_length = {2, 0};
  const Bytes body = Bytes::copy_from("serab");
  ASSERT_TRUE(bridge::dispatch_to_host(handle, "hop", head, body, bridge::cr::RpcTransportPolicy::AllowTransferRpcFastPath, {5, 6, 7, 8}));
  EXPECT_EQ(seen, "hop 17 99 src 5");
  // The host keeps its retained view after the library dropped its own reference.
  EXPECT_EQ(kept.as_string_view(), "serab");
  EXPECT_EQ(body.use_count(), 2);
  kept = Bytes();
  EXPECT_EQ(body.use_count(), 1);

  const auto stderr_of = [&](const varnok_davad_contract::p2p::wire::MsgPackHeadMeta& h, const Bytes& b) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(bridge::dispatch_to_host(handle, "hop", h, b, bridge::cr::RpcTransportPolicy::AllowTransferRpcFastPath, {}));
    return ::testing::internal::GetCapturedStderr();
  };
  head.raw_bytes_length.clear();
  EXPECT_EQ(stderr_of(head, Bytes::copy_from("ser")),
            "closed SDK host dispatch callback returned async handler error: error_code=610 "
            "error_json={\"type\":\"Other\",\"data\":{\"detail\":\"nope\"}}\n");
  head.raw_bytes_length = {4};
  EXPECT_NE(stderr_of(head, body).find("error_code=607 error_json={\"type\":\"InvalidMessage\""), std::string::npos);
  EXPECT_NE(stderr_of(head, body).find("closed SDK dispatch raw_bytes out of bounds: end=7 full_len=5"), std::string::npos);
  EXPECT_EQ(body.use_count(), 1);
  consumer::release_host_callback_handle(handle);
}

TEST_F(HostBridge, HostBodiesAreBorrowedAndReleasedInBalance) {
  ASSERT_TRUE(consumer::ensure_host_callbacks_installed());
  struct Case {
    std::vector<std::string> raw;
    std::vector<std::uint32_t> lengths;  // overrides the owner's lengths when not empty
    std::string error;
  };
  const Case cases[] = {
      {{"abcd", "", "efghij"}, {}, ""},
      {{"abcdefghij"}, {4, 0, 6}, ""},
      {{"abcdefghij"}, {4, 4}, "raw bytes payload has trailing bytes: used=8 total=10"},
      {{"abcdefghij"}, {8, 4}, "raw bytes slice overflow: end=12 total=10"},
      {{}, {}, ""},
      {{"", ""}, {}, ""},  // empty parts: lengths without bytes
      {{"", ""}, {0, 3}, "raw bytes slice overflow: end=3 total=0"},
  };
  for (const auto& c : cases) {
    const Bytes serialize = Bytes::copy_from("ser");
    std::vector<Bytes> parts;
    for (const auto& p : c.raw) parts.push_back(Bytes::copy_from(p));
    auto owner = consumer::WireBodyPartsOwner::create(serialize, std::move(parts)).value();
    HostBodyOwner* handle = std::move(owner).into_handle();
    HostWireBodyView view = consumer::WireBodyPartsOwner::view(handle);
    if (!c.lengths.empty()) {
      view.raw_bytes_lengths_ptr = c.lengths.data();
      view.raw_bytes_lengths_len = c.lengths.size();
    }
    {
      auto body = bridge::materialize_wire_body_owned(view);
      if (c.error.empty()) {
        ASSERT_TRUE(body);
        EXPECT_EQ(body->serialize_part.as_string_view(), "ser");
        std::string joined;
        for (const auto& part : body->raw_bytes) joined += std::string(part.as_string_view()) + "|";
        std::string expected = "abcd||efghij|";
        if (c.lengths.empty()) {
          expected.clear();
          for (const auto& p : c.raw) expected += p + "|";
        }
        EXPECT_EQ(joined, expected);
      } else {
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error(), bridge::decode_request_error(c.error));
      }
    }
    // Every retain was matched: the submitter's release frees the owner and its buffers.
    EXPECT_EQ(serialize.use_count(), 2);
    consumer::release_wire_body_owner_ref(handle);
    EXPECT_EQ(serialize.use_count(), 1);
  }
  HostWireBodyView zero{};
  EXPECT_EQ(bridge::materialize_wire_body_owned(zero).error(),
            bridge::decode_request_error("wire body owner_handle is zero; move-only contract requires owner transfer"));
}
