// The exports with a fake host table: installation, runtime requests (refusals, immediate and
// threaded completions), buffer and owner release.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "varnok_davad_closed_sdk/boundary.h"
#include "varnok_davad_closed_sdk/closed_sdk.h"

namespace cr = varnok_davad_contract::closed_runtime;
namespace codec = varnok_davad_contract::codec;
using namespace varnok_davad_closed_sdk;

namespace {

int32_t fake_sync(uint64_t, const HostUserRpcRequest*, VarnokDavadClosedUserRpcCompletionResult*) { return -1; }
int32_t fake_async(uint64_t, const HostUserRpcRequest*, void*, UserRpcCompletionFn) { return -1; }
int32_t fake_bytes(uint64_t, const uint8_t*, size_t, void*, RuntimeCompletionFn) { return -1; }
int32_t fake_dispatch(uint64_t, const HostDispatchRequest*, size_t, void*, RuntimeCompletionFn) { return -1; }
int32_t fake_retain(HostBodyOwner*) { return 0; }
void fake_release(HostBodyOwner*) {}
void fake_release_bytes(OwnedBytes) {}
std::atomic<int> g_released_callbacks{0};
void fake_release_callback(uint64_t) { g_released_callbacks.fetch_add(1); }

HostCallbacksV1 fake_table() {
  return {8, fake_sync, fake_async, fake_bytes, fake_dispatch, fake_retain, fake_release, fake_release_bytes,
          fake_release_callback};
}

// One completion, captured with the thread it ran on.
struct Capture {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int32_t status = -100;
  std::vector<std::byte> payload;
  std::string thread_name;

  static void fn(void* user, RuntimeCompletionResult r) {
    auto* self = static_cast<Capture*>(user);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(self->mu);
    ++self->calls;
    self->status = r.status;
    if (r.ptr != nullptr) self->payload.assign(reinterpret_cast<std::byte*>(r.ptr), reinterpret_cast<std::byte*>(r.ptr) + r.len);
    self->thread_name = name;
    varnok_davad_closed_runtime_release_owned_bytes({r.ptr, r.len, r.cap});
    self->cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls > 0; });
  }
  cr::ClosedRuntimeError error() const { return codec::decode<cr::ClosedRuntimeError>(payload).value(); }
  cr::ClosedRuntimeResponse response() const { return codec::decode<cr::ClosedRuntimeResponse>(payload).value(); }
};

}  // namespace

TEST(ClosedSdkExports, InstallChecksVersionSlotsAndOnce) {
  // Runs in a fresh process: the table is write-once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EXPECT_FALSE(installed_host_callbacks().has_value());
        if (installed_host_callbacks().error() != "closed SDK host callbacks are not installed before callback registration") std::exit(1);
        auto t = fake_table();
        t.version = 7;
        if (varnok_davad_closed_install_host_callbacks_v1(t) != -1) std::exit(2);
        t = fake_table();
        t.release_host_callback = nullptr;
        if (varnok_davad_closed_install_host_callbacks_v1(t) != -1) std::exit(3);
        std::atomic<int> zeros{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          threads.emplace_back([&] {
            if (varnok_davad_closed_install_host_callbacks_v1(fake_table()) == 0) zeros.fetch_add(1);
          });
        }
        for (auto& th : threads) th.join();
        if (zeros.load() != 1) std::exit(4);
        if (!installed_host_callbacks().has_value()) std::exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ClosedSdkExports, RuntimeCallRefusalsAndDecodeFailures) {
  EXPECT_EQ(varnok_davad_closed_runtime_call_async(nullptr, 0, nullptr, nullptr), -1);

  Capture null_request;
  EXPECT_EQ(varnok_davad_closed_runtime_call_async(nullptr, 5, &null_request, &Capture::fn), 0);
  EXPECT_EQ(null_request.calls, 1);  // before the call returned
  EXPECT_EQ(null_request.status, 1);
  EXPECT_EQ(null_request.error(), cr::ClosedRuntimeError{cr::error::DecodeRequest{"request_ptr is null"}});

  const cr::ClosedRuntimeRequest drop = cr::request::Drop{{cr::ClosedRuntimeHandleKind::P2pModule, 1}};
  auto valid = codec::encode(drop);
  auto extra = valid;
  extra.push_back(std::byte{0});
  const uint8_t empty = 0;
  const struct {
    const uint8_t* ptr;
    size_t len;
  } bad[] = {{&empty, 0},
             {reinterpret_cast<const uint8_t*>(valid.data()), valid.size() - 1},
             {reinterpret_cast<const uint8_t*>(extra.data()), extra.size()}};
  for (const auto& b : bad) {
    Capture c;
    EXPECT_EQ(varnok_davad_closed_runtime_call_async(b.ptr, b.len, &c, &Capture::fn), 0);
    ASSERT_EQ(c.calls, 1);
    EXPECT_EQ(c.error(), cr::ClosedRuntimeError{cr::error::DecodeRequest{std::string(codec::kDecodeErrorText)}});
  }
}

TEST(ClosedSdkExports, ValidRequestCompletesOnceOnLibraryThread) {
  const cr::ClosedRuntimeRequest drop = cr::request::Drop{{cr::ClosedRuntimeHandleKind::P2pModule, 424242}};
  auto bytes = codec::encode(drop);
  Capture c;
  ASSERT_EQ(varnok_davad_closed_runtime_call_async(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &c, &Capture::fn), 0);
  bytes.assign(bytes.size(), std::byte{0xFF});  // the library read the request during the call
  ASSERT_TRUE(c.wait());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.error(), (cr::ClosedRuntimeError{cr::error::InvalidHandle{cr::ClosedRuntimeHandleKind::P2pModule, 424242}}));
  EXPECT_EQ(c.thread_name, "varnok-closed-s");  // "varnok-closed-sdk" cut to 15 bytes
}

TEST(ClosedSdkExports, ConstructWithoutCoreIsRuntimeUnavailable) {
  const cr::ClosedRuntimeRequest construct = cr::request::ConstructClusterManager{};
  auto bytes = codec::encode(construct);
  Capture c;
  ASSERT_EQ(varnok_davad_closed_runtime_call_async(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &c, &Capture::fn), 0);
  ASSERT_TRUE(c.wait());
  EXPECT_TRUE(std::holds_alternative<cr::error::RuntimeUnavailable>(c.error())) << cr::display(c.error());
}

TEST(ClosedSdkExports, OwnersCountReferences) {
  std::atomic<int> freed{0};
  static const char kBody[] = "body";
  auto* owner = new ClosedDispatchBodyOwner(
      varnok_framework::Bytes::wrap_foreign(kBody, 4, [&] { freed.fetch_add(1); }));
  EXPECT_EQ(varnok_davad_closed_dispatch_body_owner_retain(owner), 0);
  EXPECT_EQ(varnok_davad_closed_dispatch_body_owner_retain(owner), 0);
  EXPECT_EQ(varnok_davad_closed_dispatch_body_owner_release(owner), 0);
  EXPECT_EQ(varnok_davad_closed_dispatch_body_owner_release(owner), 0);
  EXPECT_EQ(freed.load(), 0);
  EXPECT_EQ(varnok_davad_closed_dispatch_body_owner_release(owner), 0);
  EXPECT_EQ(freed.load(), 1);

  EXPECT_EQ(varnok_davad_closed_dispatch_body_owner_retain(nullptr), -1);
  EXPECT_EQ(varnok_davad_closed_dispatch_body_owner_release(nullptr), -1);
  EXPECT_EQ(varnok_davad_closed_call_raw_observed_output_owner_release(nullptr), -1);
  EXPECT_EQ(varnok_davad_closed_call_raw_observed_output_owner_release(new ClosedCallRawObservedOutputOwner()), 0);

  uint8_t stack_byte = 0;
  varnok_davad_closed_runtime_release_owned_bytes({&stack_byte, 1, 0});  // cap 0: not freed
  varnok_davad_closed_runtime_release_owned_bytes({nullptr, 3, 3});
}

TEST(ClosedSdkBoundary, ErrorMapping) {
  const auto e = host_user_rpc_error("a\"b");
  EXPECT_EQ(e.error_code, 610);
  EXPECT_EQ(e.error_json, R"({"type":"Other","data":{"detail":"a\"b"}})");
  EXPECT_EQ(varnok_davad_contract::p2p::P2pError::from_code_and_json(e.error_code, e.error_json),
            varnok_davad_contract::p2p::P2pError::other("a\"b"));
  EXPECT_EQ(cluster_error("x"), cluster_error(std::string("x")));

  EXPECT_EQ(raw_slice_string(nullptr, 0, "node").value(), "");
  EXPECT_EQ(raw_slice_string(nullptr, 1, "node").error(),
            cr::ClosedRuntimeError{cr::error::DecodeRequest{"raw slice ptr is null while len > 0"}});
  const uint8_t bad = 0xFF;
  const auto err = raw_slice_string(&bad, 1, "node").error();
  EXPECT_EQ(std::get<cr::error::DecodeRequest>(err).detail, "node is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  const uint8_t ok[] = {'n', '1'};
  EXPECT_EQ(raw_slice_string(ok, 2, "node").value(), "n1");

  cr::ClusterMember member;
  member.id = "m";
  member.addresses = {"a"};
  member.node_start_time = 5;
  member.metadata = {{"k", "v"}, {"k2", "v2"}};
  auto same = reencode_cast<cr::ClusterMember>(member);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, member);
  EXPECT_FALSE((reencode_cast<cr::TransferReadyInfo>(member)).has_value());
}
