#include "communication_core/p2p/core/wire.h"

#include "communication_core/p2p/core/p2p_internal.h"

#include <gtest/gtest.h>

namespace communication_core {
namespace {

std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

Bytes big_foreign(size_t len) {
  static const std::byte dummy{0};
  return Bytes::wrap_foreign(&dummy, len, [] {});
}

std::string error_text(const P2pError& e) { return e.display(); }

TEST(Wire, GoldenFrame) {
  WireMessageBody body{Bytes::copy_from(std::string_view("S")),
                       {Bytes::copy_from(std::string_view("RR")), Bytes()}};
  auto buf = encode_wire_message_buf(7001, 0x0102030405060708ULL,
                                     MsgPackRelay{"a", -2, "bc", 3, 1}, body);
  ASSERT_TRUE(buf);
  // Prefix in one part, the non-empty raw part shared, the empty one absent.
  ASSERT_EQ(buf->parts().size(), 2u);
  EXPECT_EQ(buf->parts()[1].data(), body.raw_bytes[0].data());
  auto expected = bytes({
      0x44, 0x00,                                      // head length 68
      0x59, 0x1b, 0x00, 0x00,                          // msg_id 7001
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // task_id
      0x01, 0, 0, 0, 0, 0, 0, 0, 'a',                  // logical_source_peer_id
      0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // start time -2
      0x02, 0, 0, 0, 0, 0, 0, 0, 'b', 'c',             // logical_target_peer_id
      0x03, 0, 0, 0, 0, 0, 0, 0,                       // start time 3
      0x01,                                            // remaining_hops
      0x01, 0, 0, 0,                                   // serialize_part_length
      0x02, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0,  // raw_bytes_length [2, 0]
      'S', 'R', 'R'});
  EXPECT_EQ(buf->to_vec(), expected);
  EXPECT_EQ(buf->total_len(), expected.size());

  auto frame = Bytes::from_vector(std::move(expected));
  auto head = decode_head(frame.span());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->second, 70u);
  EXPECT_EQ(head->first.relay, (MsgPackRelay{"a", -2, "bc", 3, 1}));
  EXPECT_EQ(head->first.raw_bytes_length, (std::vector<uint32_t>{2, 0}));
  auto split = decode_wire_body(head->first, frame.slice(70, frame.size() - 70));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->serialize_part.as_string_view(), "S");
  ASSERT_EQ(split->raw_bytes.size(), 2u);
  EXPECT_EQ(split->raw_bytes[0].as_string_view(), "RR");
  EXPECT_TRUE(split->raw_bytes[1].empty());
  EXPECT_EQ(split->raw_bytes[0].data(), frame.data() + 71);  // a view, not a copy
}

TEST(Wire, DecodeErrors) {
  auto head = varnok_davad_contract::codec::encode(MsgPackHeadMeta{1, 2, {"x", 1, "y", 2, 0}, 3, {4, 5}});
  std::vector<std::byte> frame = bytes({static_cast<int>(head.size()), 0});
  frame.insert(frame.end(), head.begin(), head.end());
  struct Case { std::vector<std::byte> in; const char* text; };
  std::vector<std::byte> trailing = frame;
  trailing[0] = static_cast<std::byte>(head.size() + 1);
  trailing.push_back(std::byte{0});
  std::vector<std::byte> bad_utf8 = frame;
  bad_utf8[2 + 4 + 8 + 8] = std::byte{0xff};
  for (const auto& c : std::vector<Case>{
           {{}, "Invalid message: Insufficient bytes for head meta length"},
           {bytes({5}), "Invalid message: Insufficient bytes for head meta length"},
           {bytes({5, 0, 1, 2}), "Invalid message: Insufficient bytes for head meta"},
           {trailing, "Invalid message: Failed to decode head meta: trailing bytes after value"},
           {bad_utf8, "Invalid message: Failed to decode head meta: invalid UTF-8 in string"},
       }) {
    auto r = decode_head(c.in);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(error_text(r.error()), c.text);
  }
  auto ok = decode_head(frame);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->second, frame.size());
  // Body checks: short serialize part, short second raw part, extra bytes ignored.
  const auto& h = ok->first;
  EXPECT_EQ(error_text(decode_wire_body(h, Bytes::copy_from(std::string_view("ab"))).error()),
            "Invalid message: Insufficient bytes for serialize part");
  EXPECT_EQ(error_text(decode_wire_body(h, Bytes::copy_from(std::string_view("abc12345"))).error()),
            "Invalid message: Insufficient bytes for raw bytes");
  EXPECT_TRUE(decode_wire_body(h, Bytes::copy_from(std::string_view("abc123456789extra"))));
}

TEST(Wire, Limits) {
  // The head is 57 bytes plus the two ids; a 65535-byte head is the largest accepted.
  std::string src(65535 - 57, 'a');
  auto max_head = encode_wire_message_buf(1, 1, MsgPackRelay{src, 0, "", 0, 0}, {});
  ASSERT_TRUE(max_head);
  EXPECT_EQ(max_head->parts().size(), 1u);
  EXPECT_EQ(max_head->total_len(), 65537u);
  auto too_big = encode_wire_message_buf(1, 1, MsgPackRelay{src + "a", 0, "", 0, 0}, {});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(error_text(too_big.error()),
            "Invalid message: head_meta_length overflow: len=65536 (u16 max 65535)");

  // Whole frame of exactly u32 max is accepted, one byte more refused (raw parts are never read).
  const size_t prefix = 2 + 61;
  auto exact = encode_wire_message_buf(1, 1, {}, WireMessageBody{{}, {big_foreign(kU32Max - prefix)}});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->total_len(), kU32Max);
  auto over = encode_wire_message_buf(1, 1, {}, WireMessageBody{{}, {big_foreign(kU32Max - prefix + 1)}});
  ASSERT_FALSE(over);
  EXPECT_EQ(error_text(over.error()),
            "Invalid message: total message length exceeds u32 max: len=4294967296 (u32 max "
            "4294967295)");
  auto raw_over = encode_wire_message_buf(1, 1, {}, WireMessageBody{{}, {big_foreign(kU32Max + 1)}});
  EXPECT_EQ(error_text(raw_over.error()),
            "Invalid message: raw_bytes_length overflow: len=4294967296 (u32 max 4294967295)");
}

TEST(Wire, SendBufAndRewrite) {
  EXPECT_EQ(SendBuf::from_bytes(Bytes()).total_len(), 0u);
  EXPECT_TRUE(SendBuf::from_bytes(Bytes()).to_bytes().empty());
  auto one = Bytes::copy_from(std::string_view("xyz"));
  EXPECT_EQ(SendBuf::from_bytes(one).to_bytes().data(), one.data());

  auto frame = encode_wire_message(9, 77, MsgPackRelay{"s", 1, "t", 2, 5},
                                   WireMessageBody{Bytes::copy_from(std::string_view("typed")),
                                                   {Bytes::copy_from(std::string_view("raw"))}});
  ASSERT_TRUE(frame);
  auto rewritten = rewrite_remaining_hops(Bytes::from_vector(std::move(*frame)), 2);
  ASSERT_TRUE(rewritten);
  auto head = decode_head(rewritten->span());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->first.relay.remaining_hops, 2);
  EXPECT_EQ(head->first.task_id, 77u);
  EXPECT_EQ(rewritten->slice(head->second, rewritten->size() - head->second).as_string_view(),
            "typedraw");
}

// The traced ids are the edges of their ranges and nothing next to them.
TEST(Wire, TracedMessageIds) {
  for (uint32_t id : {3001u, 3012u, 4003u, 4004u, 4101u, 4104u, 4201u, 4202u, 7001u, 7002u})
    EXPECT_TRUE(should_trace_rpc_msg(id)) << id;
  for (uint32_t id : {3000u, 3013u, 4002u, 4005u, 4100u, 4105u, 4200u, 4203u, 7000u, 7003u})
    EXPECT_FALSE(should_trace_rpc_msg(id)) << id;
}

}  // namespace
}  // namespace communication_core
