// User RPC between in-process nodes over the node core's fake transports: the task route (async
// handlers, sync handlers on the blocking pool), the sync pool route, the error answers and the
// handler-side trace, read back the way a caller reads a UserRpcResp.
#include "communication_core/p2p/core/tests/fake_node.h"
#include "communication_core/p2p/user_rpc/msg_responder.h"
#include "communication_core/p2p/user_rpc/user_rpc_dispatch.h"
#include "communication_core/p2p/user_rpc/user_rpc_sync_pool.h"
#include "testing/poll.h"
#include "varnok_davad_contract/codec.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>

namespace communication_core::testing {
namespace {

using namespace std::chrono_literals;
namespace vf = varnok_framework;
namespace rpc = varnok_davad_contract::p2p::rpc;
using ReqPack = rpc::MsgPack<varnok_davad_contract::p2p::surface::UserRpcReq>;
using RespPack = rpc::MsgPack<varnok_davad_contract::p2p::surface::UserRpcResp>;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

class FnHandler final : public UserRpcBytesHandler {
 public:
  using Fn = std::function<UserRpcBytesResult(std::string_view, std::span<const std::byte>)>;
  explicit FnHandler(Fn f) : fn_(std::move(f)) {}
  UserRpcBytesResult handle(std::string_view source, std::span<const std::byte> payload) override {
    return fn_(source, payload);
  }

 private:
  Fn fn_;
};

// Answers "<thread name>|<source>|<payload>" with the values 1 to 9.
std::shared_ptr<UserRpcBytesHandler> reporting_handler() {
  return std::make_shared<FnHandler>([](std::string_view source, std::span<const std::byte> p) {
    std::string text = fmt::format("{}|{}|", thread_name(), source);
    text.append(reinterpret_cast<const char*>(p.data()), p.size());
    return UserRpcBytesOutput{Bytes::from_string(std::move(text)), {1, 2, 3, 4, 5, 6, 7, 8, 9}};
  });
}

// Echoes "async:<payload>" after 2 ms; throws for the payload "throw".
class AsyncEcho final : public UserRpcBytesAsyncHandler {
 public:
  Task<UserRpcBytesResult> handle(std::string, Bytes payload) override {
    co_await vf::sleep_for(2ms);
    if (payload.as_string_view() == "throw") throw std::runtime_error("async handler failed");
    co_return UserRpcBytesOutput{Bytes::from_string("async:" + std::string(payload.as_string_view())),
                                 {}};
  }
};

struct Answer {
  uint64_t task_id = 0;
  uint32_t code = 0;
  std::string error_json;
  std::vector<Bytes> raw;

  std::string error_display() const {
    auto e = P2pError::from_code_and_json(static_cast<int32_t>(code), error_json);
    return e ? e->display() : "<undecodable: " + error_json + ">";
  }
  std::string payload() const { return std::string(raw.at(0).as_string_view()); }
  rpc::UserRpcObserveTrace trace() const {
    auto t = rpc::decode_user_rpc_observe_trace(raw.at(1).span());
    if (!t) throw std::runtime_error(t.error().display());
    return *t;
  }
};

class UserRpcDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = vf::Runtime::create({.name = "urpc-test", .worker_threads = 2}); }
  void TearDown() override {
    for (auto& [id, n] : nodes_) n->view->begin_shutdown();
    rt_->shutdown();
  }

  FakeNode& add(const std::string& id, std::optional<uint16_t> sync_threads = std::nullopt) {
    P2pModuleNewArg arg;
    arg.user_rpc_sync_handler_thread_count = sync_threads;
    auto& n = nodes_[id];
    n = make_fake_node(net_, *rt_, id, std::move(arg));
    return *n;
  }
  // Every node reaches every other directly.
  void wire_up() {
    for (auto& [id, n] : nodes_) {
      FakeSnapshot s;
      s.self = {id, fake_start_of(id)};
      for (auto& [pid, p] : nodes_) {
        FakePeer fp;
        fp.gen = {pid, fake_start_of(pid)};
        fp.direct = pid != id;
        s.peers[pid] = fp;
        n->cm->add_member(fake_member(pid));
      }
      n->set_snapshot(s);
    }
    for (auto& [id, n] : nodes_) {
      auto started = rt_->spawn(n->module->init2_for_init_dag(n->startup)).join();
      ASSERT_TRUE(started && *started);
    }
  }

  Task<std::expected<Answer, P2pError>> call_body(FakeNode& from, std::string to,
                                                  WireMessageBody body,
                                                  std::chrono::nanoseconds timeout) {
    regist_rpc_send(*from.module, msg_id::UserRpcResp);
    auto op = from.module->call_raw_observed(std::move(to), msg_id::UserRpcReq, std::move(body),
                                             timeout, RpcTransportPolicy::ForceTransport);
    auto out = co_await std::move(op);
    if (!out) co_return std::unexpected(std::move(out.error()));
    auto resp = RespPack::decode_from_body(out->message.head, out->message.body);
    if (!resp) co_return std::unexpected(std::move(resp.error()));
    co_return Answer{out->message.head.task_id, resp->serialize_part.code,
                     std::move(resp->serialize_part.error_json), std::move(resp->raw_bytes)};
  }
  Task<std::expected<Answer, P2pError>> call(FakeNode& from, std::string to, std::string path,
                                             std::vector<Bytes> parts,
                                             std::chrono::nanoseconds timeout = 10s) {
    ReqPack req{{std::move(path)}, std::move(parts)};
    return call_body(from, std::move(to), std::move(req).into_wire_body(), timeout);
  }
  Answer call_ok(FakeNode& from, std::string to, std::string path, std::vector<Bytes> parts) {
    auto r = rt_->spawn(call(from, std::move(to), std::move(path), std::move(parts))).join();
    if (!r) throw std::runtime_error(r.error().message);
    if (!*r) throw std::runtime_error(r->error().display());
    return std::move(**r);
  }

  std::shared_ptr<vf::Runtime> rt_;
  FakeNetwork net_;
  std::map<std::string, std::unique_ptr<FakeNode>> nodes_;
};

std::vector<Bytes> parts(std::initializer_list<std::string_view> texts) {
  std::vector<Bytes> out;
  for (auto t : texts) out.push_back(Bytes::copy_from(t));
  return out;
}

TEST_F(UserRpcDispatchTest, EachRouteAnswersWithPayloadAndTrace) {
  auto& a = add("a");
  auto& pooled = add("pooled", 2);
  auto& plain = add("plain");
  wire_up();
  for (FakeNode* n : {&pooled, &plain}) {
    register_user_rpc_bytes_handler(*n->module, "/sync",
                                    std::make_shared<FnHandler>([](auto, auto) {
                                      return UserRpcBytesOutput{Bytes::from_string("old"), {}};
                                    }));
    // The later registration of a path serves every later request.
    register_user_rpc_bytes_handler(*n->module, "/sync", reporting_handler());
    register_user_rpc_bytes_handler_async(*n->module, "/async", std::make_shared<AsyncEcho>());
  }

  auto check_common = [](const rpc::UserRpcObserveTrace& t) {
    EXPECT_EQ(t.path_kind, rpc::UserRpcPathKind::Slow);  // the core stamps the transport path
    EXPECT_NE(t.local_observe_7, 0);                      // the core's handler-dispatch stamp
    EXPECT_GT(t.dispatch_ts_us, 0);
    EXPECT_LE(t.dispatch_ts_us, t.dispatch_done_ts_us);
    EXPECT_LE(t.dispatch_ts_us, t.handle_start_ts_us);
    EXPECT_LE(t.handle_start_ts_us, t.handle_done_ts_us);
    EXPECT_LE(t.handle_done_ts_us, t.resp_build_ts_us);
    EXPECT_GE(t.handle_total_us, t.handler_us);
  };
  auto expect_values = [](const rpc::UserRpcObserveTrace& t) {
    const int64_t v[] = {t.handler_value_0, t.handler_value_1, t.handler_value_2,
                         t.handler_value_3, t.handler_value_4, t.handler_value_5,
                         t.handler_value_6, t.handler_value_7, t.handler_value_8};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(v[i], i + 1);
  };

  // Sync pool worker.
  auto p = call_ok(a, "pooled", "/sync", parts({"hi"}));
  ASSERT_EQ(p.code, 0u) << p.error_display();
  ASSERT_EQ(p.raw.size(), 2u);
  EXPECT_EQ(p.payload(), fmt::format("user_rpc_sync_{}|a|hi", p.task_id % 2));
  auto pt = p.trace();
  check_common(pt);
  expect_values(pt);
  EXPECT_EQ(pt.sync_queue_wait_us, 0);
  EXPECT_EQ(pt.sync_queued_ts_us, pt.handle_start_ts_us);
  EXPECT_EQ(pt.sync_started_ts_us, pt.handle_start_ts_us);

  // Sync handler on the runtime's blocking pool.
  auto b = call_ok(a, "plain", "/sync", parts({"hi"}));
  ASSERT_EQ(b.code, 0u) << b.error_display();
  EXPECT_EQ(b.payload(), "urpc-test-blk|a|hi");
  auto bt = b.trace();
  check_common(bt);
  expect_values(bt);
  EXPECT_LE(bt.handle_start_ts_us, bt.sync_queued_ts_us);
  EXPECT_LE(bt.sync_queued_ts_us, bt.sync_started_ts_us);
  EXPECT_EQ(bt.sync_queue_wait_us, bt.sync_started_ts_us - bt.sync_queued_ts_us);

  // Async handlers take the task route on both nodes.
  for (const char* to : {"pooled", "plain"}) {
    auto r = call_ok(a, to, "/async", parts({"x"}));
    ASSERT_EQ(r.code, 0u) << r.error_display();
    EXPECT_EQ(r.payload(), "async:x");
    auto t = r.trace();
    check_common(t);
    EXPECT_GE(t.handler_us, 2000);
    EXPECT_EQ(t.sync_queue_wait_us, 0);
    EXPECT_EQ(t.handler_value_0 | t.handler_value_4 | t.handler_value_8, 0);
    EXPECT_EQ(t.sync_queued_ts_us, 0);
    EXPECT_EQ(t.sync_started_ts_us, 0);
  }

  // A second request part (the owner trace) comes back unchanged as part 2; later parts are
  // ignored.
  rpc::UserRpcOwner1ObserveTrace owner{"owner-node", 11, 22, rpc::UserRpcPathKind::Fast,
                                       rpc::UserRpcPathKind::Unset};
  const Bytes owner_bytes = Bytes::from_vector(varnok_davad_contract::codec::encode(owner));
  for (const char* to : {"pooled", "plain"}) {
    for (const char* path : {"/sync", "/async"}) {
      auto r = call_ok(a, to, path, {Bytes::copy_from("p"), owner_bytes, Bytes::copy_from("extra")});
      ASSERT_EQ(r.code, 0u) << r.error_display();
      ASSERT_EQ(r.raw.size(), 3u) << to << path;
      EXPECT_EQ(r.raw[2], owner_bytes);
      auto back = rpc::decode_user_rpc_owner1_observe_trace(r.raw[2].span());
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, owner);
    }
  }
}

TEST_F(UserRpcDispatchTest, ErrorAnswersCarryCodeAndJsonOnly) {
  auto& a = add("a");
  auto& pooled = add("pooled", 1);
  auto& plain = add("plain");
  wire_up();
  for (FakeNode* n : {&pooled, &plain}) {
    register_user_rpc_bytes_handler(*n->module, "/sync", reporting_handler());
    register_user_rpc_bytes_handler(
        *n->module, "/fail", std::make_shared<FnHandler>([](auto, auto) -> UserRpcBytesResult {
          return std::unexpected(UserRpcBytesError{.error_code = 777, .error_json = R"({"Custom":"no"})"});
        }));
    register_user_rpc_bytes_handler(
        *n->module, "/panic", std::make_shared<FnHandler>([](auto, auto) -> UserRpcBytesResult {
          throw std::runtime_error("kaput");
        }));
  }
  struct Case {
    std::string path;
    std::vector<Bytes> parts;
    uint32_t code;
    std::string text;  // in the error's display form; the raw JSON for foreign codes
  };
  const Case cases[] = {
      // The payload check comes before the lookup.
      {"/sync", {}, 607, R"(UserRpcReq missing payload raw_bytes[0] (path="/sync"))"},
      {"/nope", {}, 607, R"(UserRpcReq missing payload raw_bytes[0] (path="/nope"))"},
      {"/nope", parts({"x"}), 610, R"(user rpc handler not found: path="/nope")"},
      {"/fail", parts({"x"}), 777, R"({"Custom":"no"})"},
      {"/panic", parts({"x"}), 610, R"(UserRpcBytesHandler panicked: path="/panic" err=kaput)"},
  };
  for (const char* to : {"pooled", "plain"}) {
    for (const auto& c : cases) {
      auto r = call_ok(a, to, c.path, c.parts);
      EXPECT_EQ(r.code, c.code) << to << c.path;
      EXPECT_TRUE(r.raw.empty()) << to << c.path;
      const std::string shown = c.code == 777 ? r.error_json : r.error_display();
      EXPECT_NE(shown.find(c.text), std::string::npos) << to << ": " << shown;
    }
  }
}

TEST_F(UserRpcDispatchTest, PoolRoutesByTaskIdAndOneWorkerServesInOrder) {
  auto& a = add("a");
  auto& two = add("two", 2);
  auto& one = add("one", 1);
  wire_up();
  register_user_rpc_bytes_handler(*two.module, "/sync", reporting_handler());
  std::atomic<int> in_flight{0}, most{0};
  register_user_rpc_bytes_handler(
      *one.module, "/serial", std::make_shared<FnHandler>([&](auto, auto) -> UserRpcBytesResult {
        const int now = in_flight.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(3ms);
        in_flight.fetch_sub(1);
        return UserRpcBytesOutput{Bytes::from_string(thread_name()), {}};
      }));

  std::vector<vf::JoinHandle<std::expected<Answer, P2pError>>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(rt_->spawn(call(a, "two", "/sync", parts({"x"}))));
  for (int i = 0; i < 6; ++i) calls.push_back(rt_->spawn(call(a, "one", "/serial", parts({"x"}))));
  std::set<uint64_t> workers_used;
  for (size_t i = 0; i < calls.size(); ++i) {
    auto r = calls[i].join();
    ASSERT_TRUE(r && *r);
    const Answer& ans = **r;
    ASSERT_EQ(ans.code, 0u) << ans.error_display();
    if (i < 8) {
      EXPECT_EQ(ans.payload(), fmt::format("user_rpc_sync_{}|a|x", ans.task_id % 2));
      workers_used.insert(ans.task_id % 2);
    } else {
      EXPECT_EQ(ans.payload(), "user_rpc_sync_0");
    }
  }
  // Task ids are scrambled call counters, so eight calls all land on one worker about once in 128
  // runs: further calls until both are seen.
  for (int i = 0; i < 64 && workers_used.size() < 2; ++i) {
    const Answer ans = call_ok(a, "two", "/sync", parts({"x"}));
    EXPECT_EQ(ans.payload(), fmt::format("user_rpc_sync_{}|a|x", ans.task_id % 2));
    workers_used.insert(ans.task_id % 2);
  }
  EXPECT_EQ(workers_used.size(), 2u);
  EXPECT_EQ(most.load(), 1);
}

TEST_F(UserRpcDispatchTest, FullPoolQueueIsAnsweredWithTheOverloadError) {
  auto& a = add("a");
  auto& one = add("one", 1);
  wire_up();
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  register_user_rpc_bytes_handler(
      *one.module, "/gate", std::make_shared<FnHandler>([gate](auto, auto) -> UserRpcBytesResult {
        gate.wait();
        return UserRpcBytesOutput{Bytes::from_string("passed"), {}};
      }));

  // One job runs and holds the worker, a full queue waits behind it, the rest are refused.
  constexpr size_t kCapacity = UserRpcSyncHandlerPoolHandle::kDefaultQueueCapacity;
  constexpr size_t kRefused = 40;
  constexpr size_t kCalls = kCapacity + 1 + kRefused;
  std::vector<vf::JoinHandle<std::expected<Answer, P2pError>>> calls;
  for (size_t i = 0; i < kCalls; ++i)
    calls.push_back(rt_->spawn(call(a, "one", "/gate", parts({"x"}), 30s)));
  auto finished = [&] {
    return std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.is_finished(); });
  };
  EXPECT_TRUE(varnok_testing::eventually([&] { return finished() >= static_cast<long>(kRefused); }, 30s, 5ms));
  open.set_value();

  size_t overloaded = 0, passed = 0;
  for (auto& c : calls) {
    auto r = c.join();
    ASSERT_TRUE(r && *r);
    const Answer& ans = **r;
    if (ans.code == 0) {
      EXPECT_EQ(ans.payload(), "passed");
      ++passed;
      continue;
    }
    EXPECT_EQ(ans.code, 610u);
    EXPECT_TRUE(ans.raw.empty());
    EXPECT_NE(ans.error_display().find(
                  R"(user_rpc_sync handler pool overloaded: path="/gate" worker=0 queue_capacity=1024)"),
              std::string::npos)
        << ans.error_display();
    ++overloaded;
  }
  EXPECT_EQ(overloaded, kRefused);
  EXPECT_EQ(passed, kCapacity + 1);
}

TEST_F(UserRpcDispatchTest, UndecodableRequestAndThrowingAsyncHandlerGetNoAnswer) {
  auto& a = add("a");
  auto& b = add("b", 1);
  wire_up();
  register_user_rpc_bytes_handler_async(*b.module, "/async", std::make_shared<AsyncEcho>());
  // A typed part cut short: a length prefix with no text behind it.
  const std::byte truncated[] = {std::byte{5}, std::byte{0}, std::byte{0}};
  auto bad = rt_->spawn(call_body(a, "b",
                                  WireMessageBody{Bytes::copy_from(std::span(truncated)),
                                                  parts({"x"})},
                                  400ms))
                 .join();
  auto thrown = rt_->spawn(call(a, "b", "/async", parts({"throw"}), 400ms)).join();
  for (auto* r : {&bad, &thrown}) {
    ASSERT_TRUE(*r);
    ASSERT_FALSE(**r);
    EXPECT_EQ((*r)->error().display(), "Timeout: deadline has elapsed");
  }
  // The module still serves after both.
  auto ok = call_ok(a, "b", "/async", parts({"y"}));
  EXPECT_EQ(ok.payload(), "async:y");
}

}  // namespace
}  // namespace communication_core::testing
