#include "varnok_davad_contract/msg_pack.h"

#include <gtest/gtest.h>

#include <atomic>

#include "varnok_davad_contract/msg_ids.h"
#include "varnok_davad_contract/surface.h"
#include "varnok_davad_contract/tests/test_support.h"

namespace varnok_davad_contract::p2p::rpc {
namespace {

using surface::UserRpcReq;
using wire::MsgPackHeadMeta;

Bytes text(std::string_view s) { return Bytes::copy_from(s); }

MsgPackHeadMeta head_for(std::uint32_t serialize_len, std::vector<std::uint32_t> raw_lens) {
  MsgPackHeadMeta head;
  head.msg_id = msg_id::UserRpcReq;
  head.serialize_part_length = serialize_len;
  head.raw_bytes_length = std::move(raw_lens);
  return head;
}

// Lays a package out as one received body, the way the core delivers it.
Bytes body_of(MsgPack<UserRpcReq> pack, MsgPackHeadMeta& head) {
  auto body = std::move(pack).into_wire_body();
  head.serialize_part_length = static_cast<std::uint32_t>(body.serialize_part.size());
  head.raw_bytes_length.clear();
  varnok_framework::BytesMut all;
  all.append(body.serialize_part.span());
  for (const auto& part : body.raw_bytes) {
    head.raw_bytes_length.push_back(static_cast<std::uint32_t>(part.size()));
    all.append(part.span());
  }
  return std::move(all).freeze();
}

TEST(MsgPack, IntoWireBodyMovesRawPartsWithoutCopying) {
  const Bytes payload = text("payload bytes");
  MsgPack<UserRpcReq> pack{UserRpcReq{"svc/echo"}, {payload, Bytes()}};
  auto body = std::move(pack).into_wire_body();
  EXPECT_EQ(body.serialize_part.span().size(), codec::encoded_size(UserRpcReq{"svc/echo"}));
  ASSERT_EQ(body.raw_bytes.size(), 2u);
  EXPECT_EQ(body.raw_bytes[0].data(), payload.data());
  EXPECT_TRUE(body.raw_bytes[1].empty());
  EXPECT_TRUE(std::move(MsgPack<UserRpcReq>{}).into_wire_body().raw_bytes.empty());
}

TEST(MsgPack, RoundTripGivesSlicesOfTheReceivedBody) {
  MsgPackHeadMeta head;
  const Bytes body = body_of({UserRpcReq{"p"}, {text("abc"), Bytes(), text("de")}}, head);
  auto pack = MsgPack<UserRpcReq>::decode_from_body(head, body);
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ(pack->serialize_part.path, "p");
  ASSERT_EQ(pack->raw_bytes.size(), 3u);
  const std::size_t s = head.serialize_part_length;
  EXPECT_EQ(pack->raw_bytes[0].data(), body.data() + s);
  EXPECT_EQ(pack->raw_bytes[0], text("abc"));
  EXPECT_EQ(pack->raw_bytes[1].use_count(), 0);  // an empty part holds no reference
  EXPECT_EQ(pack->raw_bytes[2].data(), body.data() + s + 3);
  EXPECT_EQ(body.use_count(), 3);  // the body plus two non-empty slices
}

TEST(MsgPack, CloneSharesRawPartsThatOutliveTheOriginal) {
  auto original = std::make_unique<MsgPack<UserRpcReq>>(MsgPack<UserRpcReq>{UserRpcReq{"x"}, {text("keep")}});
  MsgPack<UserRpcReq> clone = *original;
  EXPECT_EQ(clone.raw_bytes[0].data(), original->raw_bytes[0].data());
  original.reset();
  EXPECT_EQ(clone.raw_bytes[0], text("keep"));
  EXPECT_EQ(clone.serialize_part.path, "x");
}

struct SplitCase {
  const char* name;
  std::uint32_t serialize_len;
  std::vector<std::uint32_t> raw_lens;
  std::size_t body_len;
  std::optional<std::string> error;  // nullopt: the split succeeds
};

TEST(MsgPack, DecodeWireBodySplitsByTheHead) {
  const std::vector<SplitCase> cases{
      {"no parts at all", 0, {}, 7, std::nullopt},
      {"body one byte short of the serialize part", 5, {}, 4, "Insufficient bytes for serialize part"},
      {"raw parts end exactly at the end", 2, {3, 2}, 7, std::nullopt},
      {"one byte more in a raw length", 2, {3, 3}, 7, "Insufficient bytes for raw bytes"},
      {"zero-length parts after the body is used up", 7, {0, 0}, 7, std::nullopt},
      {"extra bytes after the last part are ignored", 2, {1}, 9, std::nullopt},
  };
  const Bytes storage = text("0123456789");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = storage.slice(0, c.body_len);
    const long refs_before = storage.use_count();
    auto parts = wire::decode_wire_body(head_for(c.serialize_len, c.raw_lens), body);
    if (c.error) {
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error(), P2pError::invalid_message(*c.error));
      EXPECT_EQ(storage.use_count(), refs_before);  // nothing cut survives
      continue;
    }
    ASSERT_TRUE(parts) << parts.error();
    EXPECT_EQ(parts->serialize_part.size(), c.serialize_len);
    ASSERT_EQ(parts->raw_bytes.size(), c.raw_lens.size());
    std::size_t offset = c.serialize_len;
    for (std::size_t i = 0; i < c.raw_lens.size(); ++i) {
      EXPECT_EQ(parts->raw_bytes[i].size(), c.raw_lens[i]);
      if (c.raw_lens[i] != 0) {
        EXPECT_EQ(parts->raw_bytes[i].data(), body.data() + offset);
      }
      offset += c.raw_lens[i];
    }
  }
}

TEST(MsgPack, DecodeFromBodyReportsTypedPartErrorsAfterTheSplit) {
  // The typed part is a UserRpcReq whose length claims more bytes than it has.
  const Bytes body = Bytes::from_vector(testing::hex("0900000000000000 61 7a7a"));
  auto bad_typed = MsgPack<UserRpcReq>::decode_from_body(head_for(9, {2}), body);
  ASSERT_FALSE(bad_typed);
  EXPECT_EQ(bad_typed.error(), typed_part_decode_error());
  // A split failure wins over a typed part that would not decode.
  auto bad_split = MsgPack<UserRpcReq>::decode_from_body(head_for(9, {3}), body);
  ASSERT_FALSE(bad_split);
  EXPECT_EQ(bad_split.error(), P2pError::invalid_message("Insufficient bytes for raw bytes"));
  // An empty typed part never decodes.
  auto empty = MsgPack<UserRpcReq>::decode_from_body(head_for(0, {}), Bytes());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "Invalid message: malformed compact binary input");
}

// --- borrowed bodies ---------------------------------------------------------------------------

// A body lent by the communication library: foreign memory whose owner is released through a
// callback, counted here.
struct LentBody {
  std::vector<std::byte> memory;
  std::atomic<int> releases{0};
  Bytes view() {
    return Bytes::wrap_foreign(memory.data(), memory.size(), [this] { releases.fetch_add(1); });
  }
};

std::vector<std::byte> request_body(std::string_view path, std::string_view raw) {
  auto out = codec::encode(UserRpcReq{std::string(path)});
  const auto raw_bytes = testing::bytes_of(raw);
  out.insert(out.end(), raw_bytes.begin(), raw_bytes.end());
  return out;
}

TEST(MsgPackBorrowed, RawPartsKeepTheLentBodyUntilTheLastIsDropped) {
  LentBody lent{request_body("svc", "abcdef"), {}};
  const std::uint64_t s = codec::encoded_size(UserRpcReq{"svc"});
  const std::vector<std::uint32_t> lens{4, 0, 2};
  std::optional<MsgPack<UserRpcReq>> pack;
  {
    Bytes view = lent.view();
    auto decoded = MsgPack<UserRpcReq>::decode_from_body_view(s, lens, view);
    ASSERT_TRUE(decoded) << decoded.error();
    pack = std::move(*decoded);
  }  // the dispatch closure drops its view
  EXPECT_EQ(lent.releases.load(), 0);
  EXPECT_EQ(pack->serialize_part.path, "svc");
  ASSERT_EQ(pack->raw_bytes.size(), 3u);
  EXPECT_EQ(pack->raw_bytes[0].data(), lent.memory.data() + s);
  EXPECT_EQ(pack->raw_bytes[2].data(), lent.memory.data() + s + 4);
  EXPECT_EQ(pack->raw_bytes[2].as_string_view(), "ef");
  Bytes last = pack->raw_bytes[2];
  pack.reset();
  EXPECT_EQ(lent.releases.load(), 0);
  last = Bytes();
  EXPECT_EQ(lent.releases.load(), 1);
}

TEST(MsgPackBorrowed, DecodeFailuresGiveEveryReferenceBack) {
  struct Case {
    const char* name;
    std::vector<std::byte> body;
    std::uint64_t serialize_len;
    std::vector<std::uint32_t> raw_lens;
    std::string error;
  };
  const auto good = request_body("svc", "abcdef");
  const std::uint64_t s = codec::encoded_size(UserRpcReq{"svc"});
  auto bad_utf8 = good;
  bad_utf8[8] = std::byte{0xff};
  const std::vector<Case> cases{
      {"body shorter than the serialize part", good, good.size() + 1, {}, "Insufficient bytes for serialize part"},
      {"no raw lengths but bytes left", good, s, {}, "Body length mismatch: consumed=11 total=17"},
      {"raw part one byte too long", good, s, {4, 3}, "Insufficient bytes for raw bytes"},
      {"raw parts short of the end", good, s, {4, 1}, "Body length mismatch: consumed=16 total=17"},
      {"typed part error wins over wrong raw lengths", bad_utf8, s, {9}, "malformed compact binary input"},
      {"serialize length of 64 bits", good, ~std::uint64_t{0}, {}, "Insufficient bytes for serialize part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LentBody lent{c.body, {}};
    {
      Bytes view = lent.view();
      auto decoded = MsgPack<UserRpcReq>::decode_from_body_view(c.serialize_len, c.raw_lens, view);
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), P2pError::invalid_message(c.error));
      EXPECT_EQ(view.use_count(), 1);  // back at its value before the call
    }
    EXPECT_EQ(lent.releases.load(), 1);
  }
}

TEST(MsgPackBorrowed, EdgeLayouts) {
  const std::uint64_t s = codec::encoded_size(UserRpcReq{"svc"});
  {
    // exactly the serialize part, no raw lengths
    LentBody lent{request_body("svc", ""), {}};
    auto decoded = MsgPack<UserRpcReq>::decode_from_body_view(s, {}, lent.view());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->raw_bytes.empty());
    EXPECT_EQ(lent.releases.load(), 1);  // the typed part never holds the body
  }
  {
    // zero-length parts after the body is used up
    LentBody lent{request_body("svc", ""), {}};
    const std::vector<std::uint32_t> lens{0, 0};
    auto decoded = MsgPack<UserRpcReq>::decode_from_body_view(s, lens, lent.view());
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->raw_bytes.size(), 2u);
    EXPECT_EQ(decoded->raw_bytes[0].use_count(), 0);
  }
  {
    // an empty body passes the length checks only to meet an empty typed part
    const std::vector<std::uint32_t> lens{0};
    auto decoded = MsgPack<UserRpcReq>::decode_from_body_view(0, lens, Bytes());
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), typed_part_decode_error());
  }
}

}  // namespace
}  // namespace varnok_davad_contract::p2p::rpc
