#include "varnok_davad_contract/codec.h"

#include <gtest/gtest.h>

#include <limits>

#include "varnok_davad_contract/observe_trace.h"
#include "varnok_davad_contract/p2p_error.h"
#include "varnok_davad_contract/surface.h"
#include "varnok_davad_contract/tests/test_support.h"
#include "varnok_davad_contract/tier_snapshot.h"
#include "varnok_davad_contract/wire.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/text.h"

namespace varnok_davad_contract {
namespace {

using codec::DecodeError;
using testing::hex;
using namespace p2p;
using namespace p2p::surface;
using namespace p2p::wire;
using namespace p2p::rpc;

wire::MsgPackHeadMeta sample_head() {
  return {.msg_id = 3007,
          .task_id = 0x0102030405060708,
          .relay = {.logical_source_peer_id = "a",
                    .logical_source_node_start_time = -1,
                    .logical_target_peer_id = "bc",
                    .logical_target_node_start_time = 2,
                    .remaining_hops = 3},
          .serialize_part_length = 10,
          .raw_bytes_length = {3, 0}};
}

TEST(CodecGolden, HeadLayout) {
  const auto expected = hex(
      "bf0b0000 0807060504030201"                                  // msg_id, task_id
      "0100000000000000 61 ffffffffffffffff"                       // source peer, its start time
      "0200000000000000 6263 0200000000000000 03"                  // target peer, start time, hops
      "0a000000 0200000000000000 03000000 00000000");              // serialize length, raw lengths
  EXPECT_EQ(codec::encode(sample_head()), expected);
  auto decoded = decode_head_meta(expected);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, sample_head());
}

TEST(CodecGolden, OneTypedPartOfEachShape) {
  // struct
  EXPECT_EQ(codec::encode(UserRpcResp{.code = 610, .error_json = "{}"}),
            hex("62020000 0200000000000000 7b7d"));
  // enums: a described C++ enum and a variant, both u32 index then the fields
  EXPECT_EQ(codec::encode(UserRpcPathKind::Slow), hex("02000000"));
  EXPECT_EQ(codec::encode(P2pError::Variant{P2pError::Timeout{"x"}}), hex("08000000 0100000000000000 78"));
  EXPECT_EQ(codec::encode(P2pError::Variant{P2pError::SystemShutdown{}}), hex("0e000000"));
  // optionals
  EXPECT_EQ(codec::encode(P2pTcpThreadTransportTuning{4, P2pTcpThreadReactorWaitMode::EventDriven, std::nullopt, 2}),
            hex("0104 0101000000 00 0102"));
  // sequences
  EXPECT_EQ(codec::encode(RelayCapsSnapshot{5, {{"p", 7}}, {}}),
            hex("0500000000000000 0100000000000000 0100000000000000 70 0700000000000000 0000000000000000"));
  // maps, in key order
  const std::map<std::string, std::vector<std::string>> graph{{"c", {}}, {"a", {"b"}}};
  EXPECT_EQ(codec::encode(graph),
            hex("0200000000000000 0100000000000000 61 0100000000000000 0100000000000000 62"
                "0100000000000000 63 0000000000000000"));
  // fixed arrays: items only; bool and floats
  EXPECT_EQ(codec::encode(std::array<std::uint16_t, 2>{1, 2}), hex("0100 0200"));
  EXPECT_EQ(codec::encode(true), hex("01"));
  EXPECT_EQ(codec::encode(1.5), hex("000000000000f83f"));
}

TEST(CodecGolden, DebugFormOfHead) {
  EXPECT_EQ(codec::debug_string(sample_head()),
            "MsgPackHeadMeta { msg_id: 3007, task_id: 72623859790382856, relay: MsgPackRelay { "
            "logical_source_peer_id: \"a\", logical_source_node_start_time: -1, logical_target_peer_id: \"bc\", "
            "logical_target_node_start_time: 2, remaining_hops: 3 }, serialize_part_length: 10, "
            "raw_bytes_length: [3, 0] }");
  P2pTcpThreadTransportTuning tuning;
  tuning.reactor_wait_mode = P2pTcpThreadReactorWaitMode::BusyPoll;
  EXPECT_EQ(codec::debug_string(tuning),
            "P2pTcpThreadTransportTuning { reactor_shard_count: None, reactor_wait_mode: Some(BusyPoll), "
            "bulk_lane_count: None, control_lane_count: None }");
  EXPECT_EQ(codec::debug_string(std::string("q\"\\\n\x01")), R"("q\"\\\n\u{1}")");
  EXPECT_EQ(codec::debug_string(codec::ByteString{std::byte{'a'}, std::byte{0}}), R"(b"a\x00")");
}

// --- strict decoding ---------------------------------------------------------------------------

struct MapRecord {
  std::map<std::uint8_t, bool> entries;
  bool operator==(const MapRecord&) const = default;
};
VARNOK_RECORD(MapRecord, (entries))

struct DecodeCase {
  const char* name;
  std::vector<std::byte> input;
  // Decodes the input as the case's type; returns the error, or nullopt on success.
  std::optional<DecodeError> (*decode)(std::span<const std::byte>);
  DecodeError::Kind kind;
};

template <class T>
std::optional<DecodeError> decode_error_of(std::span<const std::byte> input) {
  auto res = codec::decode<T>(input);
  if (res) return std::nullopt;
  return res.error();
}

TEST(CodecStrictDecode, EveryMalformedInputIsRefusedWithTheFixedText) {
  using K = DecodeError::Kind;
  const std::vector<DecodeCase> cases{
      {"empty input", {}, &decode_error_of<UserRpcReq>, K::Truncated},
      {"short integer", hex("010203"), &decode_error_of<std::uint32_t>, K::Truncated},
      {"string shorter than its length", hex("0500000000000000 6162"), &decode_error_of<UserRpcReq>,
       K::LengthTooLarge},
      {"trailing byte", hex("0000000000000000 00"), &decode_error_of<UserRpcReq>, K::TrailingBytes},
      {"bool 2", hex("02"), &decode_error_of<bool>, K::BadBool},
      {"optional tag 2", hex("02"), &decode_error_of<std::optional<std::uint8_t>>, K::BadOptionTag},
      {"enum index beyond the enumerators", hex("03000000"), &decode_error_of<UserRpcPathKind>, K::BadEnumIndex},
      {"variant index beyond the alternatives", hex("13000000"), &decode_error_of<P2pError::Variant>,
       K::BadEnumIndex},
      {"overlong UTF-8", hex("0200000000000000 c0af"), &decode_error_of<std::string>, K::BadUtf8},
      {"UTF-16 surrogate", hex("0300000000000000 eda080"), &decode_error_of<std::string>, K::BadUtf8},
      {"stray continuation byte", hex("0100000000000000 80"), &decode_error_of<std::string>, K::BadUtf8},
      {"cut multi-byte sequence", hex("0200000000000000 e282"), &decode_error_of<std::string>, K::BadUtf8},
      {"above U+10FFFF", hex("0400000000000000 f4908080"), &decode_error_of<std::string>, K::BadUtf8},
      {"huge string length", hex("ffffffffffffff7f 61"), &decode_error_of<std::string>, K::LengthTooLarge},
      {"huge element count", hex("ffffffffffffffff 0000000000000000"), &decode_error_of<std::vector<PeerGen>>,
       K::LengthTooLarge},
      {"count of 8-byte items beyond the input", hex("0200000000000000 0100000000000000"),
       &decode_error_of<std::vector<std::uint64_t>>, K::LengthTooLarge},
      {"map keys out of order", hex("0200000000000000 0201 0101"), &decode_error_of<MapRecord>,
       K::UnorderedMapKeys},
      {"repeated map key", hex("0200000000000000 0101 0100"), &decode_error_of<MapRecord>, K::UnorderedMapKeys},
      {"bad bool inside a map", hex("0100000000000000 0107"), &decode_error_of<MapRecord>, K::BadBool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = c.decode(c.input);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(codec::decode_error_kind_name(error->kind), codec::decode_error_kind_name(c.kind));
    EXPECT_EQ(fmt::format("{}", *error), "malformed compact binary input");
  }
}

TEST(CodecStrictDecode, PrefixDecodingReportsTheConsumedLength) {
  auto bytes = codec::encode(UserRpcReq{"path"});
  const std::size_t value_len = bytes.size();
  bytes.push_back(std::byte{0x42});
  auto prefix = codec::decode_prefix<UserRpcReq>(bytes);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->value.path, "path");
  EXPECT_EQ(prefix->consumed, value_len);
  EXPECT_FALSE(codec::decode<UserRpcReq>(bytes));
}

TEST(CodecStrictDecode, DecodedValuesOwnTheirData) {
  auto bytes = codec::encode(RelayCapsSnapshot{1, {{"peer", 1}}, {}});
  auto first = codec::decode<RelayCapsSnapshot>(bytes);
  auto second = codec::decode<RelayCapsSnapshot>(bytes);
  std::fill(bytes.begin(), bytes.end(), std::byte{0});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->reachable_targets.at(0).peer_id, "peer");
  EXPECT_EQ(*first, *second);
}

TEST(CodecStrictDecode, UtfEightAcceptsEveryValidForm) {
  for (const std::string_view ok : {"", "plain ascii text", "\xc2\xa9", "\xe2\x82\xac", "\xef\xbf\xbf",
                                    "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "mixed \xe2\x82\xac and ascii"}) {
    EXPECT_TRUE(varnok_framework::is_valid_utf8(ok)) << ok;
  }
}

TEST(CodecEncode, AnEnumValueWithoutEnumeratorIsABrokenInvariant) {
  EXPECT_THROW(codec::encode(static_cast<UserRpcPathKind>(9)), varnok_framework::Panic);
}

// --- round trips of every record ---------------------------------------------------------------

template <class T>
void expect_round_trip(const T& value) {
  SCOPED_TRACE(codec::debug_string(value));
  const auto bytes = codec::encode(value);
  EXPECT_EQ(bytes.size(), codec::encoded_size(value));
  auto decoded = codec::decode<T>(bytes);
  ASSERT_TRUE(decoded) << codec::decode_error_kind_name(decoded.error().kind);
  EXPECT_EQ(*decoded, value);
  // Exactly one value: one byte more or one byte less is refused.
  auto longer = bytes;
  longer.push_back(std::byte{0});
  EXPECT_FALSE(codec::decode<T>(longer));
  if (!bytes.empty()) {
    EXPECT_FALSE(codec::decode<T>(std::span(bytes).first(bytes.size() - 1)));
  }
}

TEST(CodecRoundTrip, EveryContractRecord) {
  expect_round_trip(sample_head());
  expect_round_trip(MsgPackHeadMeta{});
  expect_round_trip(WireTransportLocalObserve{1, -2, std::numeric_limits<std::int64_t>::max(),
                                              std::numeric_limits<std::int64_t>::min()});
  expect_round_trip(UserRpcReq{"fs/read \xe2\x82\xac"});
  expect_round_trip(UserRpcReq{""});
  expect_round_trip(UserRpcResp{.code = 0, .error_json = ""});
  expect_round_trip(UserRpcResp{.code = 610, .error_json = R"({"type":"Other","data":{"detail":"x"}})"});
  expect_round_trip(RpcTransportPolicy::ForceTransport);
  expect_round_trip(P2pModuleNewArg{});
  expect_round_trip(P2pModuleNewArg{
      .p2p_listen_port = 31000,
      .tcp_thread_tuning = {.reactor_shard_count = 16,
                            .reactor_wait_mode = P2pTcpThreadReactorWaitMode::BusyPoll,
                            .bulk_lane_count = 8,
                            .control_lane_count = 1},
      .disable_crossowner_ipc = true,
      .shm_external_busy_poll = true,
      .shm_owner_client_busy_poll = false,
      .user_rpc_sync_handler_thread_count = 64});
  TierSnapshot snapshot;
  snapshot.self_peer_gen = {"self", 10};
  snapshot.disable_crossowner_ipc = true;
  snapshot.peers["self"] = TierPeerView{PeerGen{"self", 10}, false, false, {}, {}, ShareGroupOwnerRef{"o", 3}, false};
  snapshot.peers["p1"] = TierPeerView{PeerGen{"p1", -4}, true, true, 7, 6, std::nullopt, true};
  snapshot.peers["p2"] = TierPeerView{};
  snapshot.relay_set_snapshot = {{"p1", -4}};
  snapshot.relay_caps_by_hop[{"p1", -4}] = RelayCapsSnapshot{99, {{"p2", 1}}, {{"p2", 1}, {"self", 10}}};
  snapshot.direct_graph = {{"p1", {"p2", "self"}}, {"self", {}}};
  expect_round_trip(snapshot);
  expect_round_trip(TierSnapshot{});
  UserRpcObserveTrace trace;
  trace.handle_total_us = 1;
  trace.local_observe_7 = -8;
  trace.resp_build_ts_us = 28;
  trace.path_kind = UserRpcPathKind::Fast;
  expect_round_trip(trace);
  expect_round_trip(UserRpcOwner1ObserveTrace{"", 1, 2, UserRpcPathKind::Slow, UserRpcPathKind::Unset});
  expect_round_trip(P2pError::Variant{P2pError::HandshakeError{"a", "b", -5}});
  expect_round_trip(P2pError::Variant{P2pError::ShmTransportNotStarted{}});
}

TEST(CodecRoundTrip, ContainersOfEveryKind) {
  expect_round_trip(codec::ByteString{std::byte{0}, std::byte{0xff}});
  expect_round_trip(std::vector<std::uint32_t>{0, 1, 0xffffffff});
  expect_round_trip(std::vector<bool>{});
  expect_round_trip(std::vector<std::optional<std::int16_t>>{std::nullopt, -3});
  expect_round_trip(std::array<PeerGen, 2>{PeerGen{"a", 1}, PeerGen{"b", 2}});
  expect_round_trip(std::map<PeerGen, std::vector<std::string>>{{{"a", 1}, {"x", "y"}}, {{"a", 2}, {}}});
  expect_round_trip(std::optional<std::optional<bool>>{std::optional<bool>{}});
  expect_round_trip(std::vector<double>{0.5, -1e300});
  const auto bytes = varnok_framework::Bytes::copy_from(std::string_view("raw\0data", 8));
  auto decoded = codec::decode<varnok_framework::Bytes>(codec::encode(bytes));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bytes);
  EXPECT_NE(decoded->data(), bytes.data());
}

}  // namespace
}  // namespace varnok_davad_contract

// --- the extension point -----------------------------------------------------------------------

namespace codec_extension_test {
// A type with its own wire form: a temperature carried as tenths of a degree in 2 bytes.
struct Celsius {
  double degrees = 0;
  bool operator==(const Celsius&) const = default;
};
// A type whose size() undercounts what encode() writes.
struct Lying {
  bool operator==(const Lying&) const = default;
};
}  // namespace codec_extension_test

template <>
struct varnok_davad_contract::codec::Codec<codec_extension_test::Celsius> {
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = 2;
  static std::size_t size(const codec_extension_test::Celsius&) { return 2; }
  static void encode(Writer& w, const codec_extension_test::Celsius& v) {
    w.put_le(static_cast<std::int16_t>(v.degrees * 10));
  }
  static bool decode(Reader& r, codec_extension_test::Celsius& v) {
    std::int16_t tenths = 0;
    if (!r.get_le(tenths)) return false;
    v.degrees = tenths / 10.0;
    return true;
  }
  static void print(std::string& out, const codec_extension_test::Celsius& v) {
    out += std::to_string(static_cast<int>(v.degrees)) + "C";
  }
};

template <>
struct varnok_davad_contract::codec::Codec<codec_extension_test::Lying> {
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = 1;
  static std::size_t size(const codec_extension_test::Lying&) { return 1; }
  static void encode(Writer& w, const codec_extension_test::Lying&) { w.put_le(std::uint16_t{0}); }
  static bool decode(Reader& r, codec_extension_test::Lying&) {
    const std::byte* at = nullptr;
    return r.take(1, at);
  }
  static void print(std::string& out, const codec_extension_test::Lying&) { out += "Lying"; }
};

namespace codec_extension_test {

TEST(CodecExtension, ASpecialisedTypeWorksInsideContainers) {
  const std::map<std::string, std::vector<Celsius>> readings{{"rack-1", {{21.5}, {-3.0}}}};
  const auto bytes = varnok_davad_contract::codec::encode(readings);
  EXPECT_EQ(bytes.size(), 8 + 8 + 6 + 8 + 2 * 2);
  auto back = varnok_davad_contract::codec::decode<std::map<std::string, std::vector<Celsius>>>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, readings);
  EXPECT_EQ(varnok_davad_contract::codec::debug_string(readings), R"({"rack-1": [21C, -3C]})");
}

TEST(CodecExtension, AnEncoderThatOverrunsItsSizeIsABrokenInvariant) {
  EXPECT_THROW(varnok_davad_contract::codec::encode(std::vector<Lying>(3)), varnok_framework::Panic);
}

}  // namespace codec_extension_test
