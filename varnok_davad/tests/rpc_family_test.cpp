// The typed handler and call families over the library's real C interface, with a fake P2P module
// behind the library's object factory: the attempt loop on its own, the typed call (timeout floor,
// response ids, decoding, zero-copy raw parts across a retry), the deadline wrapper, and typed
// handlers fed through the library's dispatch slot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "testing/log_capture.h"
#include "testing/poll.h"
#include "varnok_davad/rpc_call.h"
#include "varnok_davad/rpc_handler.h"
#include "varnok_davad/tests/fake_library.h"
#include "varnok_davad/tests/probe_messages.h"
#include "varnok_davad_contract/tests/test_support.h"

namespace p2p = varnok_davad::p2p;
namespace rpc = varnok_davad::p2p::rpc;
namespace cr = varnok_davad_contract::closed_runtime;
namespace bridge = varnok_davad_closed_sdk;
namespace codec = varnok_davad_contract::codec;
namespace wire = varnok_davad_contract::p2p::wire;
using rpc::MsgPack;
using varnok_davad_contract::p2p::P2pError;
using varnok_framework::Bytes;
using varnok_framework::Runtime;
using varnok_framework::ShutdownPoller;
using varnok_framework::Task;
using varnok_testing::eventually;
using varnok_testing::LogCapture;
using Level = varnok_util::log::Level;
using namespace std::chrono_literals;


namespace {

using varnok_davad_testing::ProbeReq;
using varnok_davad_testing::ProbeResp;

constexpr std::string_view kRpcTarget = "varnok_davad::p2p::rpc";

std::string text_of(const P2pError& e) { return fmt::format("{}", e); }

Bytes encoded(const auto& record) { return Bytes::from_vector(codec::encode(record)); }

// A buffer that counts its releases.
struct Tracked {
  std::string bytes;
  std::shared_ptr<std::atomic<int>> released = std::make_shared<std::atomic<int>>(0);
  Bytes wrap() {
    auto counter = released;
    return Bytes::wrap_foreign(bytes.data(), bytes.size(), [counter] { ++*counter; });
  }
};

// ---- the attempt loop on its own -----------------------------------------------------------------

struct Script {
  std::mutex mu;
  std::deque<p2p::P2pResult<int>> outcomes;
  int calls = 0;
  const ShutdownPoller* stop_after_call = nullptr;  // stopped as the first attempt fails
};

struct ScriptedAttempt {
  Script* script;
  Task<p2p::P2pResult<int>> operator()() const { return next(script); }
  static Task<p2p::P2pResult<int>> next(Script* script) {
    std::lock_guard lock(script->mu);
    ++script->calls;
    if (script->stop_after_call) script->stop_after_call->shutdown();
    auto outcome = std::move(script->outcomes.front());
    script->outcomes.pop_front();
    co_return outcome;
  }
};

class AttemptLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::instance().start(std::string(kRpcTarget)); }
  void TearDown() override { LogCapture::instance().stop(); }

  std::expected<p2p::P2pResult<int>, varnok_framework::JoinError> run(Script& script, std::size_t attempts,
                                                                       const ShutdownPoller& poller) {
    return rt_->block_on(
        rpc::run_rpc_attempts<int>(kPause, poller, ScriptedAttempt{&script}, attempts, 77));
  }
  static std::vector<LogCapture::Line> warns(std::initializer_list<std::string> texts) {
    std::vector<LogCapture::Line> out;
    for (const auto& t : texts) out.push_back({Level::Warn, t});
    return out;
  }

  static constexpr auto kPause = 50ms;
  std::shared_ptr<Runtime> rt_ = Runtime::create({.name = "rpc-loop", .worker_threads = 1});
};

p2p::P2pResult<int> failed(std::string detail) { return std::unexpected(P2pError::SendFailed{std::move(detail)}); }

TEST_F(AttemptLoopTest, OutcomesAttemptsAndWarningsPerCase) {
  const P2pError invalid_timeout = P2pError::InvalidRpcTimeout{9999, 10000, "short"};
  const std::string fail_a = R"(RPC call failed with error=SendFailed { detail: "a" }, retrying in 50ms, msg_id=77)";
  const std::string fail_b = R"(RPC call failed with error=SendFailed { detail: "b" }, retrying in 50ms, msg_id=77)";
  struct Case {
    std::string name;
    std::size_t attempts;
    std::vector<p2p::P2pResult<int>> outcomes;
    p2p::P2pResult<int> expected;
    int calls;
    int pauses;
    std::vector<LogCapture::Line> lines;
  };
  const std::vector<Case> cases = {
      {"one attempt fails quietly", 1, {failed("a")}, failed("a"), 1, 0, {}},
      {"first attempt succeeds quietly", 3, {7}, 7, 1, 0, {}},
      {"all three fail, last error returned",
       3,
       {failed("a"), failed("b"), failed("c")},
       failed("c"),
       3,
       2,
       warns({fail_a, "RPC call retrying, msg_id=77", fail_b, "RPC call retrying, msg_id=77"})},
      {"second attempt succeeds",
       3,
       {failed("a"), 8},
       8,
       2,
       1,
       warns({fail_a, "RPC call retrying, msg_id=77", "RPC call succeeded after 1 retries, msg_id=77"})},
      {"refused timeout ends the run", 5, {std::unexpected(invalid_timeout)}, std::unexpected(invalid_timeout), 1, 0, {}},
      {"shutdown from an attempt is retried",
       2,
       {std::unexpected(P2pError(P2pError::SystemShutdown{})), 9},
       9,
       2,
       1,
       warns({"RPC call failed with error=SystemShutdown, retrying in 50ms, msg_id=77", "RPC call retrying, msg_id=77",
              "RPC call succeeded after 1 retries, msg_id=77"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::instance().start(std::string(kRpcTarget));
    Script script;
    script.outcomes.assign(c.outcomes.begin(), c.outcomes.end());
    const ShutdownPoller poller;
    const auto started = std::chrono::steady_clock::now();
    auto got = run(script, c.attempts, poller);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(script.calls, c.calls);
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.pauses * kPause);
    EXPECT_EQ(LogCapture::instance().lines(), c.lines);
  }
}

TEST_F(AttemptLoopTest, ShutdownBeforeTheFirstAttemptAndDuringThePause) {
  {
    Script script;
    const ShutdownPoller poller;
    poller.shutdown();
    auto got = run(script, 3, poller);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, p2p::P2pResult<int>(std::unexpected(P2pError(P2pError::SystemShutdown{}))));
    EXPECT_EQ(script.calls, 0);
    EXPECT_TRUE(LogCapture::instance().lines().empty());
  }
  {
    // The flag clears while the first failure pauses: the pause runs out, then the run ends with
    // SystemShutdown and the first error is dropped.
    Script script;
    script.outcomes = {failed("a"), 5};
    const ShutdownPoller poller;
    script.stop_after_call = &poller;
    const auto started = std::chrono::steady_clock::now();
    auto got = run(script, 3, poller);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, p2p::P2pResult<int>(std::unexpected(P2pError(P2pError::SystemShutdown{}))));
    EXPECT_GE(std::chrono::steady_clock::now() - started, kPause);
    EXPECT_EQ(script.calls, 1);
    EXPECT_EQ(LogCapture::instance().lines().size(), 1u);
  }
}

TEST_F(AttemptLoopTest, ZeroAttemptsIsABrokenInvariant) {
  Script script;
  const ShutdownPoller poller;
  auto got = run(script, 0, poller);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "RPC attempt count must be positive");
  EXPECT_EQ(script.calls, 0);
}

// ---- the typed call over the library's interface -------------------------------------------------

// Answers raw calls from a script (then by echo) and records what each call carried.
struct ScriptedP2p : varnok_davad_testing::FakeP2p {
  struct Answer {
    std::optional<P2pError> error = {};
    std::uint32_t msg_id = ProbeResp::kMsgId;
    Bytes serialize = encoded(ProbeResp{"ok", 0});
    std::vector<Bytes> raw = {};
    std::chrono::milliseconds delay{0};
  };
  struct Seen {
    std::uint32_t msg_id;
    std::optional<std::chrono::milliseconds> timeout;
    cr::RpcTransportPolicy policy;
    std::string serialize;
    std::vector<const std::byte*> raw_data;
  };
  std::deque<Answer> script;
  std::vector<Seen> seen;

  std::vector<Seen> seen_calls() {
    std::lock_guard lock(mu);
    return seen;
  }
  Task<std::expected<bridge::RawCallResponse, P2pError>> answer_raw_call(bridge::RawCallRequest req) override {
    Answer answer;
    {
      std::lock_guard lock(mu);
      Seen s{req.msg_id, req.timeout, req.transport_policy, std::string(req.body.serialize_part.as_string_view()), {}};
      for (const auto& part : req.body.raw_bytes) s.raw_data.push_back(part.data());
      seen.push_back(std::move(s));
      if (!script.empty()) {
        answer = std::move(script.front());
        script.pop_front();
      }
    }
    req = {};  // the request's buffers go back to the host now
    if (answer.delay.count() > 0) co_await varnok_framework::sleep_for(answer.delay);
    if (answer.error) co_return std::unexpected(std::move(*answer.error));
    bridge::RawCallResponse out;
    out.from_node = "peer";
    out.head.msg_id = answer.msg_id;
    out.head.serialize_part_length = static_cast<std::uint32_t>(answer.serialize.size());
    varnok_framework::BytesMut body;
    body.append(answer.serialize.span());
    for (const auto& part : answer.raw) {
      out.head.raw_bytes_length.push_back(static_cast<std::uint32_t>(part.size()));
      body.append(part.span());
    }
    out.body = std::move(body).freeze();
    {
      std::lock_guard lock(mu);
      last_raw_body = out.body;
    }
    co_return out;
  }
};

class TypedCallTest : public varnok_davad_testing::FakeLibraryTest<ScriptedP2p> {
 protected:
  void SetUp() override {
    FakeLibraryTest::SetUp();
    attach();
  }
  using Result = p2p::P2pResult<MsgPack<ProbeResp>>;
  Result call(MsgPack<ProbeReq> request, std::size_t attempts, std::optional<std::chrono::nanoseconds> timeout) {
    return run(rpc::RPCCaller<ProbeReq>::call(*module_, "peer", std::move(request), attempts, timeout));
  }
};

TEST_F(TypedCallTest, TimeoutFloorRefusesBeforeSendingAndPassesTheRestUnchanged) {
  const Result refused = call({ProbeReq{"x"}, {}}, 3, 9999ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            P2pError(P2pError::InvalidRpcTimeout{9999, 10000, "Explicit RPC timeout below 10s is forbidden."}));
  EXPECT_TRUE(fake().seen_calls().empty());
  // The response id was registered before the floor refused.
  EXPECT_TRUE(module_->is_rpc_response_msg_id_registered_runtime(ProbeResp::kMsgId));

  struct Case {
    std::optional<std::chrono::nanoseconds> timeout;
    std::optional<std::chrono::milliseconds> submitted;
  };
  for (const Case& c : {Case{10s, 10000ms}, Case{10s + 999999ns, 10000ms}, Case{std::nullopt, std::nullopt}}) {
    const Result answered = call({ProbeReq{"x"}, {}}, 1, c.timeout);
    ASSERT_TRUE(answered) << text_of(answered.error());
    EXPECT_EQ(answered->serialize_part, (ProbeResp{"ok", 0}));
    const auto seen = fake().seen_calls();
    EXPECT_EQ(seen.back().timeout, c.submitted);
    EXPECT_EQ(seen.back().msg_id, ProbeReq::kMsgId);
    EXPECT_EQ(seen.back().policy, cr::RpcTransportPolicy::AllowTransferRpcFastPath);  // the default
  }
}

TEST_F(TypedCallTest, ResponseIdReachesTheLibraryOnceAndAZeroAttemptCountMakesOneAttempt) {
  ASSERT_TRUE(call({ProbeReq{"a"}, {}}, 0, std::nullopt));
  ASSERT_TRUE(call({ProbeReq{"b"}, {}}, 0, std::nullopt));
  EXPECT_EQ(fake().count_of<cr::p2p_call::RegisterRpcResponseMsgId>(), 1);
  EXPECT_EQ(fake().seen_calls().size(), 2u);
}

TEST_F(TypedCallTest, AnAnswerOfAnotherTypeOrThatDoesNotDecodeFailsTheAttempt) {
  using Answer = ScriptedP2p::Answer;
  struct Case {
    std::string name;
    Answer answer;
    P2pError expected;
  };
  const std::vector<Case> cases = {
      {"other response id", Answer{.msg_id = ProbeResp::kMsgId + 2}, P2pError::ResponseDowncastError{ProbeResp::kMsgId}},
      {"typed part does not decode", Answer{.serialize = Bytes::copy_from("\x01")},
       P2pError::invalid_message(std::string(codec::kDecodeErrorText))},
      {"library error", Answer{.error = P2pError::other("no route")},
       P2pError::SendFailed{"closed SDK P2P runtime call failed: Other error: no route"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().script = {c.answer};
    const Result got = call({ProbeReq{"x"}, {}}, 1, 10s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.expected) << text_of(got.error());
  }
  EXPECT_EQ(P2pError::invalid_message("x").code(), 607);
}

TEST_F(TypedCallTest, RetryResendsTheSameRawBytesAndEveryBufferIsReleasedAfterItsLastUser) {
  Tracked request_part{"request payload"};
  Tracked response_part{"response payload"};
  fake().script = {ScriptedP2p::Answer{.error = P2pError::other("lost")},
                   ScriptedP2p::Answer{.raw = {response_part.wrap()}}};
  const auto started = std::chrono::steady_clock::now();
  Result got = call({ProbeReq{"x"}, {request_part.wrap()}}, 2, 10s);
  ASSERT_TRUE(got) << text_of(got.error());
  EXPECT_GE(std::chrono::steady_clock::now() - started, rpc::kRpcRetryPause);

  const auto seen = fake().seen_calls();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.serialize, seen[0].serialize);  // the typed part, encoded again
    ASSERT_EQ(s.raw_data.size(), 1u);
    EXPECT_EQ(s.raw_data[0], reinterpret_cast<const std::byte*>(request_part.bytes.data()));  // not copied
  }
  EXPECT_TRUE(eventually([&] { return request_part.released->load() == 1; }));

  // The answer's raw part is a slice of the library's response memory, alive while the caller holds it.
  ASSERT_EQ(got->raw_bytes.size(), 1u);
  EXPECT_EQ(got->raw_bytes[0].as_string_view(), "response payload");
  std::string_view library_body;
  {
    std::lock_guard lock(fake().mu);
    library_body = fake().last_raw_body.as_string_view();
  }
  EXPECT_EQ(got->raw_bytes[0].as_string_view().data(), library_body.data() + library_body.size() - 16);
  {
    std::lock_guard lock(fake().mu);
    EXPECT_GT(fake().last_raw_body.use_count(), 1);
  }
  got = Result(std::unexpected(P2pError::other("dropped")));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(fake().mu);
    return fake().last_raw_body.use_count() == 1;
  }));
}

TEST_F(TypedCallTest, ShutdownBeforeTheCallSendsNothing) {
  framework_->stop();
  const Result got = call({ProbeReq{"x"}, {}}, 3, 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), P2pError(P2pError::SystemShutdown{}));
  EXPECT_TRUE(fake().seen_calls().empty());
  EXPECT_EQ(fake().count_of<cr::p2p_call::RegisterRpcResponseMsgId>(), 0);
}

// ---- the deadline wrapper ------------------------------------------------------------------------

Task<int> ready_value() { co_return 42; }
Task<int> late_value(std::chrono::milliseconds delay) {
  co_await varnok_framework::sleep_for(delay);
  co_return 43;
}

TEST_F(TypedCallTest, DeadlineLetsAReadyAnswerWinAndCountsFromCreation) {
  auto tie = run(rpc::with_deadline(0ns, ready_value()));
  ASSERT_TRUE(tie);
  EXPECT_EQ(*tie, 42);

  // The expiry is fixed when the bounded call is made, not when it first runs.
  auto bounded = rpc::with_deadline(100ms, late_value(20ms));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(run(std::move(bounded)), (std::expected<int, rpc::DeadlineElapsed>(std::unexpected(rpc::DeadlineElapsed{}))));
  EXPECT_EQ(run(rpc::with_deadline(30s, late_value(20ms))), (std::expected<int, rpc::DeadlineElapsed>(43)));
}

TEST_F(TypedCallTest, ExpiredDeadlineDropsTheCallAndItsLateAnswerIsReleased) {
  Tracked request_part{"payload"};
  fake().script = {ScriptedP2p::Answer{.delay = 300ms}};
  auto got = run(rpc::with_deadline(
      50ms, rpc::RPCCaller<ProbeReq>::call(*module_, "peer", {ProbeReq{"x"}, {request_part.wrap()}}, 3, 10s)));
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(fake().seen_calls().size(), 1u);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(fake().mu);
    return !fake().last_raw_body.empty() && fake().last_raw_body.use_count() == 1;
  }));
  EXPECT_EQ(request_part.released->load(), 1);
  EXPECT_EQ(fake().seen_calls().size(), 1u);  // no further attempt
}

// ---- typed handlers ------------------------------------------------------------------------------

struct Delivered {
  std::string node_id;
  std::string reply_next_hop;
  std::uint64_t task_id = 0;
  ProbeReq request;
  std::vector<Bytes> raw;
};

// Records each delivery and answers it from a task: one answer per raw part named "twice" gets two.
struct RecordingHandler {
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Delivered>> delivered = std::make_shared<std::vector<Delivered>>();

  void operator()(rpc::RPCResponsor<ProbeReq> responder, MsgPack<ProbeReq> request) const {
    {
      std::lock_guard lock(*mu);
      delivered->push_back({responder.node_id(), responder.responser().reply_next_hop(), responder.responser().task_id(),
                            request.serialize_part, request.raw_bytes});
    }
    rt->spawn(answer(std::move(responder), std::move(request)));
  }
  static Task<void> answer(rpc::RPCResponsor<ProbeReq> responder, MsgPack<ProbeReq> request) {
    const int times = request.serialize_part.text == "twice" ? 2 : 1;
    for (int i = 0; i < times; ++i) {
      MsgPack<ProbeResp> resp{ProbeResp{"re:" + request.serialize_part.text, 0}, request.raw_bytes};
      const auto policy = request.serialize_part.text == "forced" ? cr::RpcTransportPolicy::ForceTransport
                                                                  : cr::RpcTransportPolicy::AllowTransferRpcFastPath;
      p2p::P2pResult<> sent;
      if (policy == cr::RpcTransportPolicy::ForceTransport) {
        sent = co_await responder.send_resp_with_transport_policy(std::move(resp), policy);
      } else {
        sent = co_await responder.send_resp(std::move(resp));
      }
      EXPECT_TRUE(sent);
    }
  }
  std::vector<Delivered> seen() const {
    std::lock_guard lock(*mu);
    return *delivered;
  }
};

wire::MsgPackHeadMeta head_of(const Bytes& serialize, const std::vector<Bytes>& raw, std::uint64_t task_id) {
  wire::MsgPackHeadMeta head;
  head.msg_id = ProbeReq::kMsgId;
  head.task_id = task_id;
  head.relay.logical_source_peer_id = "origin";
  head.relay.logical_target_peer_id = "self";
  head.serialize_part_length = static_cast<std::uint32_t>(serialize.size());
  for (const auto& part : raw) head.raw_bytes_length.push_back(static_cast<std::uint32_t>(part.size()));
  return head;
}

Bytes joined(const Bytes& serialize, const std::vector<Bytes>& raw) {
  varnok_framework::BytesMut body;
  body.append(serialize.span());
  for (const auto& part : raw) body.append(part.span());
  return std::move(body).freeze();
}

class TypedHandlerTest : public varnok_davad_testing::FakeLibraryTest<> {
 protected:
  // Registers through the marker value on the module's runtime.
  p2p::P2pResult<> regist(RecordingHandler handler) {
    return run(rpc::RPCHandler<ProbeReq>{}.regist(*module_, std::move(handler)));
  }
  // Delivers one request as the library does, through the host's dispatch slot.
  void deliver(std::string_view hop, const Bytes& serialize, const std::vector<Bytes>& raw, std::uint64_t task_id) {
    const std::uint64_t handle = fake().dispatch_handle(ProbeReq::kMsgId);
    ASSERT_NE(handle, 0u);
    auto accepted = bridge::dispatch_to_host(handle, hop, head_of(serialize, raw, task_id), joined(serialize, raw),
                                             cr::RpcTransportPolicy::AllowTransferRpcFastPath,
                                             wire::WireTransportLocalObserve{1, 2, 3, 4});
    ASSERT_TRUE(accepted) << text_of(accepted.error());
  }
};

TEST_F(TypedHandlerTest, RelayedRequestReachesItsHandlerAndTheAnswerGoesBackThroughTheRelay) {
  attach();
  RecordingHandler handler{rt_};
  ASSERT_TRUE(regist(handler));
  const std::vector<Bytes> raw = {Bytes::copy_from("one"), Bytes(), Bytes::copy_from("three")};
  deliver("relay", encoded(ProbeReq{"hi"}), raw, 91);
  ASSERT_TRUE(eventually([&] { return fake().sent_responses().size() == 1; }));

  const auto seen = handler.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].node_id, "origin");
  EXPECT_EQ(seen[0].reply_next_hop, "relay");
  EXPECT_EQ(seen[0].task_id, 91u);
  EXPECT_EQ(seen[0].request, ProbeReq{"hi"});
  ASSERT_EQ(seen[0].raw.size(), 3u);
  EXPECT_EQ(seen[0].raw[0].as_string_view(), "one");
  EXPECT_TRUE(seen[0].raw[1].empty());
  EXPECT_EQ(seen[0].raw[2].as_string_view(), "three");
  // Slices of one delivered body, not copies.
  EXPECT_EQ(seen[0].raw[2].data(), seen[0].raw[0].data() + 3);

  const auto response = fake().sent_responses()[0];
  EXPECT_EQ(response.msg_id, ProbeResp::kMsgId);
  EXPECT_EQ(response.task_id, 91u);
  EXPECT_EQ(response.logical_target, "origin");
  EXPECT_EQ(response.next_hop, "relay");
  EXPECT_EQ(response.transport_policy, cr::RpcTransportPolicy::AllowTransferRpcFastPath);
  EXPECT_EQ(codec::decode<ProbeResp>(response.body.serialize_part.span()), (ProbeResp{"re:hi", 0}));
  ASSERT_EQ(response.body.raw_bytes.size(), 3u);
  EXPECT_EQ(response.body.raw_bytes[0].as_string_view(), "one");
  EXPECT_TRUE(response.body.raw_bytes[1].empty());
  EXPECT_EQ(response.body.raw_bytes[2].as_string_view(), "three");
}

TEST_F(TypedHandlerTest, ResponderAnswersAsOftenAsAskedWithTheRequestsTaskIdAndPolicy) {
  attach();
  RecordingHandler handler{rt_};
  ASSERT_TRUE(regist(handler));
  deliver("origin", encoded(ProbeReq{"twice"}), {}, 5);
  deliver("origin", encoded(ProbeReq{"forced"}), {}, 6);
  ASSERT_TRUE(eventually([&] { return fake().sent_responses().size() == 3; }));
  using Policy = cr::RpcTransportPolicy;
  std::map<std::uint64_t, std::vector<Policy>> policies;
  for (const auto& r : fake().sent_responses()) policies[r.task_id].push_back(r.transport_policy);
  EXPECT_EQ(policies[5], (std::vector{Policy::AllowTransferRpcFastPath, Policy::AllowTransferRpcFastPath}));
  EXPECT_EQ(policies[6], (std::vector{Policy::ForceTransport}));
}

TEST_F(TypedHandlerTest, DeliveriesThatCannotReachTheHandlerAreRefused) {
  attach();
  RecordingHandler handler{rt_};
  const auto callback = rpc::regist_dispatch<ProbeReq>(module_->module_view(), handler);
  const Bytes good = encoded(ProbeReq{"x"});
  struct Case {
    std::string name;
    Bytes body;
    std::uint64_t serialize_len;
    std::vector<std::uint32_t> raw_lengths;
    P2pError expected;
  };
  const std::vector<Case> cases = {
      {"typed part does not decode", Bytes::copy_from("\x05"), 1, {},
       P2pError::invalid_message(std::string(codec::kDecodeErrorText))},
      {"raw part past the body", joined(good, {Bytes::copy_from("ab")}), good.size(), {3},
       P2pError::invalid_message("Insufficient bytes for raw bytes")},
      {"bytes left after the raw parts", joined(good, {Bytes::copy_from("ab")}), good.size(), {1},
       P2pError::invalid_message(fmt::format("Body length mismatch: consumed={} total={}", good.size() + 1, good.size() + 2))},
      {"body shorter than the typed part", good, good.size() + 1, {},
       P2pError::invalid_message("Insufficient bytes for serialize part")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostDispatchRequest raw{};
    raw.serialize_part_length = c.serialize_len;
    raw.raw_bytes_lengths_ptr = c.raw_lengths.data();
    raw.raw_bytes_lengths_len = c.raw_lengths.size();
    const varnok_davad_closed_sdk_consumer::HostDispatchRequestRef ref{"hop", "origin", "self", raw};
    auto out = (*callback)(ref, c.body);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.expected);
  }
  EXPECT_TRUE(handler.seen().empty());

  // A handler that panics, and a framework that is gone, end the delivery with an error instead.
  const auto panicking = rpc::regist_dispatch<ProbeReq>(
      module_->module_view(), [](rpc::RPCResponsor<ProbeReq>, MsgPack<ProbeReq>) { varnok_framework::panic("boom"); });
  HostDispatchRequest raw{};
  raw.serialize_part_length = good.size();
  const varnok_davad_closed_sdk_consumer::HostDispatchRequestRef ref{"hop", "origin", "self", raw};
  auto panicked = (*panicking)(ref, good);
  ASSERT_FALSE(panicked);
  EXPECT_EQ(text_of(panicked.error()), "Other error: handler of msg_id=3411 failed: boom");
  framework_.reset();
  auto gone = (*callback)(ref, good);
  ASSERT_FALSE(gone);
  EXPECT_EQ(text_of(gone.error()), "Other error: request msg_id=3411 arrived after its framework was dropped");
  EXPECT_TRUE(handler.seen().empty());
}

TEST_F(TypedHandlerTest, FailedBindingIsLoggedAndReturnedAndALaterBindingReplacesTheFirst) {
  EXPECT_THROW((void)rpc::regist_rpc_recv<ProbeReq>(*module_, RecordingHandler{rt_}), varnok_framework::Panic);
  attach();
  LogCapture::instance().start("varnok_davad::p2p");
  fake().refuse_dispatch = true;
  RecordingHandler refused{rt_};
  const auto failed = regist(refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(text_of(failed.error()), "Send failed: closed SDK P2P runtime call failed: no dispatch");
  EXPECT_EQ(LogCapture::instance().lines(),
            (std::vector<LogCapture::Line>{
                {Level::Error, "handler for msg_id 3411 not bound: Send failed: closed SDK P2P runtime call failed: no dispatch"}}));
  EXPECT_EQ(refused.delivered.use_count(), 1);  // the host entry was released
  LogCapture::instance().stop();

  fake().refuse_dispatch = false;
  RecordingHandler first{rt_};
  RecordingHandler second{rt_};
  ASSERT_TRUE(regist(first));
  EXPECT_GT(first.delivered.use_count(), 1);
  ASSERT_TRUE(run(rpc::regist_rpc_recv<ProbeReq>(*module_, second)));
  EXPECT_EQ(first.delivered.use_count(), 1);  // replaced: its entry is gone
  deliver("origin", encoded(ProbeReq{"x"}), {}, 1);
  EXPECT_EQ(second.seen().size(), 1u);
  EXPECT_TRUE(first.seen().empty());
}

}  // namespace
