#include "varnok_kv/flat_dict/flat_dict.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "varnok_kv/flat_dict/kvclient_encode.h"

namespace varnok_kv {
namespace {

using namespace user_api::flat_dict;
using namespace user_api::codec_flat_dict;
using namespace memholder::kvclient_encode;

using Buf = std::vector<std::byte>;

// A buffer written field by field: u32/u8 in little-endian, text as its bytes.
struct Writer {
  Buf out;
  Writer& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::byte(v >> (8 * i)));
    return *this;
  }
  Writer& u8(std::uint8_t v) {
    out.push_back(std::byte(v));
    return *this;
  }
  Writer& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(std::byte(v >> (8 * i)));
    return *this;
  }
  Writer& text(std::string_view s) {
    for (char c : s) out.push_back(std::byte(static_cast<unsigned char>(c)));
    return *this;
  }
  // One entry: key, type id, value bytes.
  Writer& entry(std::string_view key, std::uint8_t id, std::string_view value) {
    return u32(static_cast<std::uint32_t>(key.size())).text(key).u8(id).u32(static_cast<std::uint32_t>(value.size())).text(value);
  }
};

Buf bytes_of(std::string_view s) { return Writer().text(s).out; }
std::string_view text_of(std::span<const std::byte> b, FlatBytesRange r) {
  return {reinterpret_cast<const char*>(b.data()) + r.offset, r.len};
}

std::string api_detail(const KvError& e, std::int32_t code) {
  EXPECT_EQ(e.code(), code) << e.display();
  const auto* api = e.get_if<ApiError>();
  if (api == nullptr) return "<not an API error>";
  if (const auto* a = api->get_if<ApiError::InvalidArgument>()) return a->detail;
  if (const auto* u = api->get_if<ApiError::Unknown>()) return u->detail;
  return "<other API error>";
}

TEST(FlatDictCodec, EncodesTheDocumentedLayout) {
  const Buf one_int = *encode_flat_dict_bytes({{"a", std::int64_t{1}}});
  EXPECT_EQ(one_int, Writer().u32(1).u32(1).text("a").u8(1).u32(8).u64(1).out);
  EXPECT_EQ(one_int.size(), 22u);

  EXPECT_EQ(*encode_flat_dict_bytes({}), Writer().u32(0).out);

  // Keys in byte order; every kind with its id and length.
  const Buf all = *encode_flat_dict_bytes({{"b", true},
                                           {"a", -2.5},
                                           {"B", std::string("hé")},
                                           {"", FlatBytes{std::byte{0}, std::byte{0xff}}},
                                           {"i", std::int64_t{-1}}});
  Writer expected;
  expected.u32(5)
      .u32(0).u8(5).u32(2).u8(0).u8(0xff)
      .u32(1).text("B").u8(4).u32(3).text("hé")
      .u32(1).text("a").u8(3).u32(8).u64(std::bit_cast<std::uint64_t>(-2.5))
      .u32(1).text("b").u8(7).u32(1).u8(1)
      .u32(1).text("i").u8(1).u32(8).u64(~std::uint64_t{0});
  EXPECT_EQ(all, expected.out);
}

TEST(FlatDictCodec, TypedRoundTripKeepsEveryValueExactly) {
  const double nan_with_payload = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
  const FlatDict dict{{"", std::string()},
                      {"empty", FlatBytes{}},
                      {"max", std::numeric_limits<std::int64_t>::min()},
                      {"negzero", -0.0},
                      {"nan", nan_with_payload},
                      {"no", false},
                      {"text", std::string("line\nbreak \xF0\x9F\x98\x80")}};
  const Buf encoded = *encode_flat_dict_bytes(dict);
  const auto decoded = decode_flat_dict_bytes(encoded);
  ASSERT_TRUE(decoded) << decoded.error().display();
  ASSERT_EQ(decoded->size(), dict.size());
  for (const auto& [key, value] : dict) {
    ASSERT_TRUE(decoded->contains(key)) << key;
    const FlatValue& got = decoded->at(key);
    if (const auto* d = std::get_if<double>(&value)) {
      // Bit patterns, so that NaN payloads and the sign of zero count.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(got)), std::bit_cast<std::uint64_t>(*d)) << key;
    } else {
      EXPECT_EQ(got, value) << key;
    }
  }
}

TEST(FlatDictCodec, ThreeDecodersReadOneBufferInItsOrder) {
  // Key "x" twice, first as bytes, then as an integer; a bool whose byte is 2.
  const Buf buf = Writer()
                      .u32(4)
                      .entry("x", 5, "raw")
                      .entry("s", 4, "str")
                      .entry("x", 1, std::string_view("\x07\0\0\0\0\0\0\0", 8))
                      .entry("flag", 7, "\x02")
                      .out;

  const auto borrowed = flat_kv_decode_borrowed(buf);
  ASSERT_TRUE(borrowed) << borrowed.error();
  ASSERT_EQ(borrowed->size(), 4u);
  EXPECT_EQ((*borrowed)[0].key, "x");
  const auto raw = std::get<FlatBytesRange>((*borrowed)[0].value);
  EXPECT_EQ(raw, (FlatBytesRange{4 + 4 + 1 + 1 + 4, 3}));
  EXPECT_EQ(text_of(buf, raw), "raw");
  // Views point into the buffer itself.
  EXPECT_EQ(static_cast<const void*>((*borrowed)[1].key.data()), static_cast<const void*>(buf.data() + 4 + 13 + 4));
  EXPECT_EQ(std::get<std::string_view>((*borrowed)[1].value), "str");
  EXPECT_EQ(std::get<std::int64_t>((*borrowed)[2].value), 7);
  EXPECT_EQ(std::get<bool>((*borrowed)[3].value), true);

  const auto ranges = flat_kv_decode_ranges(buf);
  ASSERT_TRUE(ranges) << ranges.error();
  ASSERT_EQ(ranges->size(), 4u);
  EXPECT_EQ((*ranges)[0].first, "x");
  EXPECT_EQ(std::get<FlatBytesRange>((*ranges)[0].second), raw);
  EXPECT_EQ(std::get<std::string>((*ranges)[1].second), "str");
  EXPECT_EQ(std::get<bool>((*ranges)[3].second), true);

  const auto typed = decode_flat_dict_bytes(buf);
  ASSERT_TRUE(typed) << typed.error().display();
  EXPECT_EQ(*typed, (FlatDict{{"flag", true}, {"s", std::string("str")}, {"x", std::int64_t{7}}}));

  // The last "x" decides the lookup: an integer, so nothing even though the first was bytes.
  EXPECT_EQ(*find_flat_dict_bytes_field_range(buf, "x"), std::nullopt);
  EXPECT_EQ(*find_flat_dict_bytes_field_range(buf, "s"), std::nullopt);
  EXPECT_EQ(*find_flat_dict_bytes_field_range(buf, "absent"), std::nullopt);
}

TEST(FlatDictCodec, FieldLookupFindsBytesAndValidatesTheWholeValue) {
  const Buf good = *encode_flat_dict_bytes({{"a", std::int64_t{1}}, {"blob", FlatBytes(5, std::byte{9})}, {"z", true}});
  const auto found = find_flat_dict_bytes_field_range(good, "blob");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->len, 5u);
  // count, the 18-byte entry "a", then the key length, "blob", the type id and the value length.
  EXPECT_EQ((*found)->offset, 4u + 18 + 4 + 4 + 1 + 4);
  EXPECT_EQ(good[(*found)->offset], std::byte{9});

  // The wanted field comes first, the damage after it.
  Buf damaged = Writer().u32(2).entry("blob", 5, "ok").entry("k", 6, "").out;
  const auto refused = find_flat_dict_bytes_field_range(damaged, "blob");
  ASSERT_FALSE(refused);
  EXPECT_EQ(api_detail(refused.error(), 118), "flat dict unknown type id 6 for key \"k\"");
}

// Each malformed buffer with the borrowed decoder's message and the field lookup's.
struct Malformed {
  const char* name;
  Buf buf;
  std::string decoder;
  std::string lookup;
};

TEST(FlatDictCodec, MalformedBuffersAreRefusedWithTheirMessages) {
  const std::vector<Malformed> cases{
      {"empty", {}, "truncated entry count header", "flat dict truncated entry count header"},
      {"three bytes", Writer().u8(0).u8(0).u8(0).out, "truncated entry count header",
       "flat dict truncated entry count header"},
      {"count beyond entries", Writer().u32(2).entry("a", 7, "\x01").out, "truncated key length",
       "flat dict truncated key length"},
      {"huge false count", Writer().u32(0xffffffff).out, "truncated key length", "flat dict truncated key length"},
      {"key cut", Writer().u32(1).u32(5).text("ab").out, "truncated key bytes", "flat dict truncated key bytes"},
      {"no type id", Writer().u32(1).u32(1).text("a").out, "truncated value type id",
       "flat dict truncated value type id"},
      {"length cut", Writer().u32(1).u32(1).text("a").u8(5).u8(1).out, "truncated value length",
       "flat dict truncated value length"},
      {"value cut", Writer().u32(1).u32(1).text("a").u8(5).u32(4).text("ab").out, "truncated value bytes",
       "flat dict truncated value bytes"},
      {"trailing byte", Writer().u32(0).u8(0).out, "trailing bytes present", "flat dict trailing bytes present"},
      {"key not utf8", Writer().u32(1).entry("a\xff", 5, "").out,
       "invalid UTF-8 key: invalid utf-8 sequence of 1 bytes from index 1",
       "flat dict invalid UTF-8 key: invalid utf-8 sequence of 1 bytes from index 1"},
      {"key ends inside a sequence", Writer().u32(1).entry("\xe2\x82", 5, "").out,
       "invalid UTF-8 key: incomplete utf-8 byte sequence from index 0",
       "flat dict invalid UTF-8 key: incomplete utf-8 byte sequence from index 0"},
      {"int64 of 4 bytes", Writer().u32(1).entry("n", 1, "abcd").out, "int64 length must be 8 (key=\"n\")",
       "flat dict scalar length must be 8 (key=\"n\")"},
      {"float64 of 9 bytes", Writer().u32(1).entry("f", 3, "123456789").out, "float64 length must be 8 (key=\"f\")",
       "flat dict scalar length must be 8 (key=\"f\")"},
      {"bool of 0 bytes", Writer().u32(1).entry("b", 7, "").out, "bool length must be 1 (key=\"b\")",
       "flat dict bool length must be 1 (key=\"b\")"},
      {"string not utf8", Writer().u32(1).entry("s", 4, "ok\xc0\x80").out,
       "invalid UTF-8 string value for key \"s\": invalid utf-8 sequence of 1 bytes from index 2",
       "flat dict invalid UTF-8 string value for key \"s\": invalid utf-8 sequence of 1 bytes from index 2"},
      {"type id 2, quoted key", Writer().u32(1).entry("q\"\n", 2, "").out,
       "unknown type id 2 for key \"q\\\"\\n\"", "flat dict unknown type id 2 for key \"q\\\"\\n\""},
      {"type id 0", Writer().u32(1).entry("k", 0, "").out, "unknown type id 0 for key \"k\"",
       "flat dict unknown type id 0 for key \"k\""},
      {"type id 255", Writer().u32(1).entry("k", 255, "").out, "unknown type id 255 for key \"k\"",
       "flat dict unknown type id 255 for key \"k\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto borrowed = flat_kv_decode_borrowed(c.buf);
    ASSERT_FALSE(borrowed);
    EXPECT_EQ(borrowed.error(), c.decoder);
    const auto ranges = flat_kv_decode_ranges(c.buf);
    ASSERT_FALSE(ranges);
    EXPECT_EQ(ranges.error(), c.decoder);
    const auto typed = decode_flat_dict_bytes(c.buf);
    ASSERT_FALSE(typed);
    EXPECT_EQ(api_detail(typed.error(), 118), "flat dict decode failed: " + c.decoder);
    const auto lookup = find_flat_dict_bytes_field_range(c.buf, "k");
    ASSERT_FALSE(lookup);
    EXPECT_EQ(api_detail(lookup.error(), 118), c.lookup);
  }
}

TEST(FlatDictCodec, EmptyValuesRoundTripInEveryDecoder) {
  const Buf empty = *encode_flat_dict_bytes({});
  EXPECT_EQ(empty, bytes_of(std::string_view("\0\0\0\0", 4)));
  EXPECT_TRUE(flat_kv_decode_borrowed(empty)->empty());
  EXPECT_TRUE(flat_kv_decode_ranges(empty)->empty());
  EXPECT_TRUE(decode_flat_dict_bytes(empty)->empty());
  EXPECT_EQ(*calc_flat_dict_encoded_len({}), 4u);
}

FlatDictFieldPtr field(std::string_view key, FlatTypeId type, std::uint64_t value, std::uint32_t len) {
  return {reinterpret_cast<const std::byte*>(key.data()), value, static_cast<std::uint32_t>(key.size()), len,
          static_cast<std::uint8_t>(type)};
}
FlatDictFieldPtr field(std::string_view key, FlatTypeId type, std::string_view value) {
  return field(key, type, reinterpret_cast<std::uintptr_t>(value.data()), static_cast<std::uint32_t>(value.size()));
}

TEST(FlatDictCodec, FieldPointersAreSizedAndWrittenInTheCallersOrder) {
  const std::string blob(300, 'z');
  const std::vector<FlatDictFieldPtr> fields{
      field("b", FlatTypeId::Int64, static_cast<std::uint64_t>(std::int64_t{-3}), 8),
      field("a", FlatTypeId::Str, "text"),
      field("b", FlatTypeId::Bool, 0x0101, 1),  // only the first byte is the value
      field("f", FlatTypeId::Float64, std::bit_cast<std::uint64_t>(0.5), 8),
      field("", FlatTypeId::Bytes, blob),
  };
  const auto len = calc_flat_dict_encoded_len(fields);
  ASSERT_TRUE(len) << len.error().display();
  Buf out(*len);
  ASSERT_TRUE(write_flat_dict_field_ptrs(fields, out));
  Writer expected;
  expected.u32(5)
      .u32(1).text("b").u8(1).u32(8).u64(static_cast<std::uint64_t>(std::int64_t{-3}))
      .u32(1).text("a").u8(4).u32(4).text("text")
      .u32(1).text("b").u8(7).u32(1).u8(1)
      .u32(1).text("f").u8(3).u32(8).u64(std::bit_cast<std::uint64_t>(0.5))
      .entry("", 5, blob);
  EXPECT_EQ(out, expected.out);
  // Both "b" entries are there; the typed decoder keeps the later one.
  EXPECT_EQ(flat_kv_decode_borrowed(out)->size(), 5u);
  EXPECT_EQ(decode_flat_dict_bytes(out)->at("b"), FlatValue(true));
}

TEST(FlatDictCodec, LengthCalculationRefusesWhatCannotBeWritten) {
  const std::vector<std::pair<std::vector<FlatDictFieldPtr>, std::string>> cases{
      {{field("n", FlatTypeId::Int64, 0, 4)}, "flat dict scalar length must be 8"},
      {{field("f", FlatTypeId::Float64, 0, 16)}, "flat dict scalar length must be 8"},
      {{field("b", FlatTypeId::Bool, 0, 8)}, "flat dict bool length must be 1"},
      {{field("u", FlatTypeId{6}, 0, 0)}, "flat dict unknown type id 6"},
      // Each length fits in 32 bits, the total does not; nothing is read behind the addresses.
      {{field("x", FlatTypeId::Bytes, 0, 0x80000000u), field("y", FlatTypeId::Bytes, 0, 0x80000000u)},
       "flat dict encoded payload too large"},
  };
  for (const auto& [fields, text] : cases) {
    SCOPED_TRACE(text);
    const auto len = calc_flat_dict_encoded_len(fields);
    ASSERT_FALSE(len);
    EXPECT_EQ(api_detail(len.error(), 103), text);
    Buf out(64);
    const auto written = write_flat_dict_field_ptrs(fields, out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), len.error());
  }
  // The largest total that fits is accepted.
  EXPECT_EQ(*calc_flat_dict_encoded_len(std::vector{field("", FlatTypeId::Bytes, 0, 0xffffffffu - 4 - 9)}),
            0xffffffffu);
}

}  // namespace
}  // namespace varnok_kv
