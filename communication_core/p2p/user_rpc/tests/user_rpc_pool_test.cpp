#include "communication_core/p2p/user_rpc/user_rpc_sync_pool.h"
#include "testing/poll.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "varnok_davad_contract/p2p_error.h"
#include "varnok_framework/panic.h"

namespace communication_core {
namespace {

namespace rpc = varnok_davad_contract::p2p::rpc;
using varnok_davad_contract::p2p::P2pError;

TEST(UserRpcErrors, CodesAndTexts) {
  struct Case {
    UserRpcBytesError error;
    uint32_t code;
    std::string display;
  };
  const Case cases[] = {
      {user_rpc_missing_payload_error("/a\"b"), 607,
       R"(UserRpcReq missing payload raw_bytes[0] (path="/a\"b"))"},
      {user_rpc_handler_not_found_error("/x"), 610, R"(user rpc handler not found: path="/x")"},
      {user_rpc_handler_panic_error("/x", "boom"), 610,
       R"(UserRpcBytesHandler panicked: path="/x" err=boom)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.error_code, static_cast<int32_t>(c.code));
    auto back = P2pError::from_code_and_json(static_cast<int32_t>(c.code), c.error.error_json);
    ASSERT_TRUE(back) << c.error.error_json;
    EXPECT_NE(back->display().find(c.display), std::string::npos) << back->display();
  }
}

class Scripted final : public UserRpcBytesHandler {
 public:
  std::function<UserRpcBytesResult(std::string_view, std::span<const std::byte>)> fn;
  UserRpcBytesResult handle(std::string_view s, std::span<const std::byte> p) override {
    return fn(s, p);
  }
};

TEST(UserRpcExecute, PanicsBecomeAnswers) {
  Scripted h;
  const std::pair<std::function<void()>, std::string> throws[] = {
      {[] { throw varnok_framework::Panic("panic text"); }, "panic text"},
      {[] { throw std::runtime_error("std text"); }, "std text"},
      {[] { throw 42; }, "unknown panic payload"},
  };
  for (const auto& [thrower, text] : throws) {
    h.fn = [&](std::string_view, std::span<const std::byte>) -> UserRpcBytesResult {
      thrower();
      return {};
    };
    auto r = execute_user_rpc_sync_handler(h, "src", {}, "/p", 10, 7);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), user_rpc_handler_panic_error("/p", text));
    EXPECT_EQ(r.queue_wait_us, 0);  // started before queued: clamped
    EXPECT_EQ(r.values, (std::array<uint64_t, 9>{}));
  }
  h.fn = [](std::string_view src, std::span<const std::byte>) -> UserRpcBytesResult {
    return UserRpcBytesOutput{Bytes::copy_from(src), {1, 2, 3, 4, 5, 6, 7, 8, 9}};
  };
  auto ok = execute_user_rpc_sync_handler(h, "src", {}, "/p", 5, 12);
  ASSERT_TRUE(ok.result);
  EXPECT_EQ(ok.queue_wait_us, 7);
  EXPECT_EQ(ok.values[8], 9u);
}

TEST(UserRpcResponsePack, RawPartsByOutcome) {
  UserRpcObserveTrace trace;
  trace.handler_us = 77;
  auto err = build_user_rpc_response_pack(std::unexpected(user_rpc_handler_not_found_error("/q")),
                                          trace, Bytes::copy_from("owner"));
  EXPECT_EQ(err.serialize_part.code, 610u);
  EXPECT_TRUE(err.raw_bytes.empty());

  auto two = build_user_rpc_response_pack(UserRpcBytesOutput{Bytes::copy_from("out"), {}}, trace,
                                          std::nullopt);
  EXPECT_EQ(two.serialize_part.code, 0u);
  EXPECT_EQ(two.serialize_part.error_json, "");
  ASSERT_EQ(two.raw_bytes.size(), 2u);
  EXPECT_EQ(two.raw_bytes[0].as_string_view(), "out");
  EXPECT_EQ(rpc::decode_user_rpc_observe_trace(two.raw_bytes[1].span())->handler_us, 77);

  auto three = build_user_rpc_response_pack(UserRpcBytesOutput{Bytes::copy_from("out"), {}}, trace,
                                            Bytes::copy_from("owner"));
  ASSERT_EQ(three.raw_bytes.size(), 3u);
  EXPECT_EQ(three.raw_bytes[2].as_string_view(), "owner");
}

// Collects the answers the workers hand over.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, UserRpcResponsePack>> got;

  std::function<void(UserRpcResponsePack)> sink(uint64_t task_id) {
    return [this, task_id](UserRpcResponsePack p) {
      std::lock_guard lock(mu);
      got.emplace_back(task_id, std::move(p));
      cv.notify_all();
    };
  }
  bool wait_for_count(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

UserRpcSyncHandlerJob make_job(std::shared_ptr<UserRpcBytesHandler> h, uint64_t task_id,
                               Answers& answers) {
  UserRpcSyncHandlerJob job;
  job.handler = std::move(h);
  job.path = "/p";
  job.payload = Bytes::copy_from(std::to_string(task_id));
  job.source = "caller";
  job.task_id = task_id;
  job.stamps.dispatch_entry = std::chrono::steady_clock::now();
  job.stamps.local_observe = {1, 2, 3, 4, 5, 6, 7, 8};
  job.stamps.dispatch_ts_us = rpc::current_cross_process_monotonic_us();
  job.stamps.dispatch_done_ts_us = std::make_shared<std::atomic<int64_t>>(job.stamps.dispatch_ts_us);
  job.answer = answers.sink(task_id);
  return job;
}

// Echoes the payload and the worker thread's name.
std::shared_ptr<Scripted> echo_thread_name() {
  auto h = std::make_shared<Scripted>();
  h->fn = [](std::string_view, std::span<const std::byte> p) -> UserRpcBytesResult {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::string out(reinterpret_cast<const char*>(p.data()), p.size());
    return UserRpcBytesOutput{Bytes::from_string(out + "@" + name), {5}};
  };
  return h;
}

TEST(UserRpcSyncPool, RoutesByTaskIdInOrderAndFillsTheTrace) {
  auto pool = UserRpcSyncHandlerPoolHandle::create(3, [] { return true; });
  Answers answers;
  auto h = echo_thread_name();
  for (uint64_t id : {4u, 7u, 10u, 5u}) ASSERT_TRUE(pool.send(make_job(h, id, answers)));
  ASSERT_TRUE(answers.wait_for_count(4));

  std::lock_guard lock(answers.mu);
  std::vector<std::string> worker1;
  for (auto& [id, pack] : answers.got) {
    ASSERT_EQ(pack.raw_bytes.size(), 2u);
    const std::string body(pack.raw_bytes[0].as_string_view());
    EXPECT_EQ(body, fmt::format("{}@user_rpc_sync_{}", id, id % 3));
    if (id % 3 == 1) worker1.push_back(body.substr(0, body.find('@')));
    auto trace = rpc::decode_user_rpc_observe_trace(pack.raw_bytes[1].span());
    ASSERT_TRUE(trace);
    EXPECT_EQ(trace->sync_queue_wait_us, 0);
    EXPECT_EQ(trace->sync_queued_ts_us, trace->sync_started_ts_us);
    EXPECT_EQ(trace->sync_started_ts_us, trace->handle_start_ts_us);
    EXPECT_GE(trace->handle_done_ts_us, trace->handle_start_ts_us);
    EXPECT_GE(trace->resp_build_ts_us, trace->handle_done_ts_us);
    EXPECT_EQ(trace->handler_value_0, 5);
    EXPECT_EQ(trace->local_observe_7, 8);
    EXPECT_GT(trace->dispatch_ts_us, 0);
  }
  // Jobs of one worker run in queue order.
  EXPECT_EQ(worker1, (std::vector<std::string>{"4", "7", "10"}));
}

TEST(UserRpcSyncPool, FullQueueRefusesAndStoppedWorkerCloses) {
  std::atomic<bool> running{true};
  auto pool = UserRpcSyncHandlerPoolHandle::create(1, [&] { return running.load(); }, 2);
  Answers answers;
  std::mutex gate;
  std::unique_lock held(gate);
  auto blocking = std::make_shared<Scripted>();
  std::atomic<int> entered{0};
  blocking->fn = [&](std::string_view, std::span<const std::byte>) -> UserRpcBytesResult {
    entered.fetch_add(1);
    std::lock_guard wait(gate);
    return UserRpcBytesOutput{};
  };
  ASSERT_TRUE(pool.send(make_job(blocking, 1, answers)));
  while (entered.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(pool.send(make_job(blocking, 2, answers)));
  ASSERT_TRUE(pool.send(make_job(blocking, 3, answers)));
  auto full = pool.send(make_job(blocking, 4, answers));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().why, UserRpcSyncHandlerPoolHandle::Refusal::Full);
  EXPECT_EQ(full.error().job.task_id, 4u);  // given back for the overload answer
  held.unlock();
  ASSERT_TRUE(answers.wait_for_count(3));

  running = false;
  EXPECT_TRUE(varnok_testing::eventually([&] {
    // A probe that touches nothing of this test, should a worker still take it.
    auto probe = make_job(echo_thread_name(), 5, answers);
    probe.answer = [](UserRpcResponsePack) {};
    auto r = pool.send(std::move(probe));
    return !r && r.error().why == UserRpcSyncHandlerPoolHandle::Refusal::Closed;
  }));
}

}  // namespace
}  // namespace communication_core
