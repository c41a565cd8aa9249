#include "varnok_davad_contract/p2p_error.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace varnok_davad_contract::p2p {
namespace {

using E = P2pError;

struct VariantCase {
  P2pError error;
  std::string_view display;
  std::string_view json;
};

// One row per variant, in index order.
const std::vector<VariantCase>& variant_cases() {
  static const std::vector<VariantCase> cases{
      {E::IoError{"disk"}, "IO error: disk", R"({"type":"IoError","data":{"detail":"disk"}})"},
      {E::SerializationError{"bad"}, "Serialization error: bad",
       R"({"type":"SerializationError","data":{"detail":"bad"}})"},
      {E::NoConnectionReady{"n1"}, "No connection ready: n1", R"({"type":"NoConnectionReady","data":{"nodeid":"n1"}})"},
      {E::NodeNotFound{"n2"}, "Node not found: n2", R"({"type":"NodeNotFound","data":{"node":"n2"}})"},
      {E::NodeNotConnected{"n3"}, "Node not connected: n3", R"({"type":"NodeNotConnected","data":{"node":"n3"}})"},
      {E::NodePortNotReady{"n4"}, "Node port not ready: n4", R"({"type":"NodePortNotReady","data":{"node":"n4"}})"},
      {E::ConnectionError{"a", "b", "reset"}, "Connection error: from=a, to=b, context=reset",
       R"({"type":"ConnectionError","data":{"from":"a","to":"b","context":"reset"}})"},
      {E::InvalidMessage{"short"}, "Invalid message: short", R"({"type":"InvalidMessage","data":{"detail":"short"}})"},
      {E::Timeout{"5s"}, "Timeout: 5s", R"({"type":"Timeout","data":{"detail":"5s"}})"},
      {E::SendFailed{"x"}, "Send failed: x", R"({"type":"SendFailed","data":{"detail":"x"}})"},
      {E::Other{"user rpc handler not found: path=\"p\""}, "Other error: user rpc handler not found: path=\"p\"",
       R"({"type":"Other","data":{"detail":"user rpc handler not found: path=\"p\""}})"},
      {E::StartServerError{"bind"}, "Failed to start server: bind",
       R"({"type":"StartServerError","data":{"detail":"bind"}})"},
      {E::ResponseDowncastError{3008}, "Response downcast error: expected_msg_pack_id: 3008",
       R"({"type":"ResponseDowncastError","data":{"expected_msg_pack_id":3008}})"},
      {E::DeserialMsgIdTaskIdFailed{"d", "c"}, "Failed to deserialize message ID or task ID: d, context: c",
       R"({"type":"DeserialMsgIdTaskIdFailed","data":{"detail":"d","context":"c"}})"},
      {E::SystemShutdown{}, "System shutdown", R"({"type":"SystemShutdown","data":{}})"},
      {E::RPCCallFailed{4294967295u, "boom"}, "RPC call failed (msg_id=4294967295): boom",
       R"({"type":"RPCCallFailed","data":{"msg_id":4294967295,"err":"boom"}})"},
      {E::HandshakeError{"a", "b", -42}, "Handshake error: from=a, to=b, node_start_time=-42",
       R"({"type":"HandshakeError","data":{"from":"a","to":"b","node_start_time":-42}})"},
      {E::InvalidRpcTimeout{0, 10000, "too small"},
       "Invalid RPC timeout: timeout_ms=0, min_timeout_ms=10000, reason=too small",
       R"({"type":"InvalidRpcTimeout","data":{"timeout_ms":0,"min_timeout_ms":10000,"reason":"too small"}})"},
      {E::ShmTransportNotStarted{}, "Shared-memory transport not started",
       R"({"type":"ShmTransportNotStarted","data":{}})"},
  };
  return cases;
}

TEST(P2pError, EveryVariantDisplaysWritesAndRebuildsFromCodeAndJson) {
  const auto& cases = variant_cases();
  ASSERT_EQ(cases.size(), P2pError::kVariantCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.index(), i);
    EXPECT_EQ(c.error.code(), 600 + static_cast<std::int32_t>(i));
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.to_json(), c.json);
    EXPECT_EQ(c.error.variant_name(), p2p_error_variant_name(i));

    auto rebuilt = P2pError::from_code_and_json(c.error.code(), c.json);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(*rebuilt, c.error);
    for (const std::int32_t other : {599, 619, -1, 600 + static_cast<std::int32_t>((i + 1) % cases.size())}) {
      EXPECT_FALSE(P2pError::from_code_and_json(other, c.json).has_value()) << other;
    }
  }
}

TEST(P2pError, DebugFormNamesTheVariantAndItsFields) {
  EXPECT_EQ(P2pError(E::ConnectionError{"a", "b\"", "c"}).debug(),
            R"(ConnectionError { from: "a", to: "b\"", context: "c" })");
  EXPECT_EQ(P2pError(E::SystemShutdown{}).debug(), "SystemShutdown");
  EXPECT_EQ(P2pError(E::RPCCallFailed{7, "x"}).debug(), R"(RPCCallFailed { msg_id: 7, err: "x" })");
}

TEST(P2pError, StringsSurviveTheJsonRoundTrip) {
  const std::string tricky = "quote\" backslash\\ newline\n tab\t ctrl\x01 euro\xe2\x82\xac \xf0\x9f\x98\x80";
  const P2pError error = E::ConnectionError{tricky, "", tricky};
  auto back = P2pError::from_json(error.to_json());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, error);
}

TEST(P2pError, JsonReaderRules) {
  struct Case {
    const char* name;
    std::string_view json;
    std::optional<P2pError> expected;  // nullopt: must be rejected
  };
  const std::vector<Case> cases{
      {"data before type, extra member skipped", R"({"data":{"detail":"d"},"type":"IoError","extra":[1,{"a":null}]})",
       P2pError(E::IoError{"d"})},
      {"fields in any order, unknown fields skipped",
       R"({"type":"HandshakeError","data":{"node_start_time":5,"x":1,"to":"t","from":"f"}})",
       P2pError(E::HandshakeError{"f", "t", 5})},
      {"array form", R"(["Timeout",{"detail":"late"}])", P2pError(E::Timeout{"late"})},
      {"whitespace around the value", " \n{\"type\" : \"SystemShutdown\", \"data\" : {}}\t ",
       P2pError(E::SystemShutdown{})},
      {"empty variant with skipped members", R"({"type":"SystemShutdown","data":{"any":1}})",
       P2pError(E::SystemShutdown{})},
      {"repeated keys inside a skipped member are fine", R"({"type":"Other","data":{"detail":"x"},"z":{"a":1,"a":2}})",
       P2pError(E::Other{"x"})},
      {"empty variant without data", R"({"type":"SystemShutdown"})", std::nullopt},
      {"empty variant with null data", R"({"type":"SystemShutdown","data":null})", std::nullopt},
      {"missing type", R"({"data":{"detail":"d"}})", std::nullopt},
      {"unknown variant", R"({"type":"Nope","data":{}})", std::nullopt},
      {"variant name in other case", R"({"type":"ioerror","data":{"detail":"d"}})", std::nullopt},
      {"trailing text", R"({"type":"SystemShutdown","data":{}} x)", std::nullopt},
      {"two values", R"({"type":"SystemShutdown","data":{}}{})", std::nullopt},
      {"repeated type", R"({"type":"IoError","type":"IoError","data":{"detail":"d"}})", std::nullopt},
      {"repeated data", R"({"type":"IoError","data":{"detail":"d"},"data":{"detail":"e"}})", std::nullopt},
      {"repeated field", R"({"type":"IoError","data":{"detail":"d","detail":"e"}})", std::nullopt},
      {"repeated field in array form", R"(["IoError",{"detail":"d","detail":"e"}])", std::nullopt},
      {"missing field", R"({"type":"ConnectionError","data":{"from":"a","to":"b"}})", std::nullopt},
      {"string where a number belongs", R"({"type":"RPCCallFailed","data":{"msg_id":"7","err":"e"}})", std::nullopt},
      {"negative unsigned", R"({"type":"ResponseDowncastError","data":{"expected_msg_pack_id":-1}})", std::nullopt},
      {"u32 overflow", R"({"type":"ResponseDowncastError","data":{"expected_msg_pack_id":4294967296}})",
       std::nullopt},
      {"u64 overflow", R"({"type":"InvalidRpcTimeout","data":{"timeout_ms":18446744073709551616,"min_timeout_ms":1,"reason":""}})",
       std::nullopt},
      {"fraction", R"({"type":"ResponseDowncastError","data":{"expected_msg_pack_id":1.5}})", std::nullopt},
      {"i64 overflow", R"({"type":"HandshakeError","data":{"from":"","to":"","node_start_time":9223372036854775808}})",
       std::nullopt},
      {"number where a string belongs", R"({"type":"IoError","data":{"detail":1}})", std::nullopt},
      {"array of wrong length", R"(["IoError"])", std::nullopt},
      {"not an object", R"("IoError")", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = P2pError::from_json(c.json);
    if (c.expected) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.expected);
    } else {
      EXPECT_FALSE(read);
    }
  }
}

TEST(P2pError, UnknownVariantErrorListsTheNames) {
  auto read = P2pError::from_json(R"({"type":"Nope","data":{}})");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("`IoError`"), std::string::npos);
  EXPECT_NE(read.error().find("`ShmTransportNotStarted`"), std::string::npos);
}

TEST(P2pError, CodeOfAnotherVariantGivesNothing) {
  EXPECT_FALSE(P2pError::from_code_and_json(606, R"({"type":"Timeout","data":{"detail":"x"}})"));
  EXPECT_TRUE(P2pError::from_code_and_json(608, R"({"type":"Timeout","data":{"detail":"x"}})"));
}

}  // namespace
}  // namespace varnok_davad_contract::p2p
