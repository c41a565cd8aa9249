// The shared text helpers (UTF-8 faults and their texts, the lossy and quoted forms) and the key
// bounds of prefix scans.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnok_framework/prefix_scan.h"
#include "varnok_framework/text.h"

namespace varnok_framework {
namespace {

TEST(Utf8, AcceptsEveryValidForm) {
  for (const std::string_view ok : {"", "plain ascii text, longer than one word", "\xc2\xa9", "\xe2\x82\xac",
                                    "\xef\xbf\xbf", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
                                    "mixed \xe2\x82\xac and ascii after eight bytes \xc3\xa9"}) {
    EXPECT_FALSE(first_invalid_utf8(ok)) << ok;
    EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  }
}

TEST(Utf8, NamesTheFirstFaultAndItsLength) {
  struct Case {
    std::string_view bytes;
    Utf8Fault fault;
    std::string_view text;
  };
  const Case cases[] = {
      {"ab\x80", {2, 1}, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", {0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong lead
      {"x\xe0\x80\x80", {1, 1}, "invalid utf-8 sequence of 1 bytes from index 1"},   // overlong
      {"x\xed\xa0\x80", {1, 1}, "invalid utf-8 sequence of 1 bytes from index 1"},   // surrogate
      {"\xf4\x90\x80\x80", {0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xe2\x82x", {0, 2}, "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98x", {0, 3}, "invalid utf-8 sequence of 3 bytes from index 0"},
      {"0123456789\xff", {10, 1}, "invalid utf-8 sequence of 1 bytes from index 10"},
      {"ok\xe2\x82", {2, std::nullopt}, "incomplete utf-8 byte sequence from index 2"},  // cut short
      {"\xf0", {0, std::nullopt}, "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    const auto fault = first_invalid_utf8(c.bytes);
    ASSERT_TRUE(fault) << c.text;
    EXPECT_EQ(*fault, c.fault) << c.text;
    EXPECT_FALSE(is_valid_utf8(c.bytes));
    EXPECT_EQ(utf8_error_text(c.bytes), c.text);
  }
  EXPECT_EQ(utf8_error_text("fine"), "valid utf-8");
}

TEST(Utf8, LossyFormReplacesEachInvalidSequenceOnce) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82x", "\xef\xbf\xbdx"},                   // one replacement for the two-byte prefix
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},          // two separate faults
      {"end \xf0\x9f\x98", "end \xef\xbf\xbd"},          // cut short at the end
      {"\xe2\x82\xac\xff\xe2\x82\xac", "\xe2\x82\xac\xef\xbf\xbd\xe2\x82\xac"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: lead, then two strays
      {"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd"},                  // stray continuation bytes
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want);
}

TEST(Quoted, EscapesQuotesBackslashesAndEveryControlByte) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string_view("\0\x01\x1f", 3), "\"\\u{0}\\u{1}\\u{1f}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"\xc3\xa9 stays", "\"\xc3\xa9 stays\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoted(in), want);
  std::string out = "x=";
  append_quoted(out, "y");
  EXPECT_EQ(out, "x=\"y\"");
}

TEST(TextTrim, RemovesAsciiSpaceOnly) {
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim("\xc2\xa0x"), "\xc2\xa0x");
  EXPECT_EQ(ascii_lower("MiXeD \xc3\x89"), "mixed \xc3\x89");
}

TEST(TextTrim, UnicodeRemovesEveryWhiteSpaceCodePointAtTheEnds) {
  EXPECT_EQ(trim_unicode(" \t\u00a0\u3000 a b\u2028\u0085\n"), "a b");
  EXPECT_EQ(trim_unicode("\u00a0"), "");
  EXPECT_EQ(trim_unicode("1 K"), "1 K");  // " K" is two characters, not one
  EXPECT_EQ(trim_unicode(" \u2003x\u205f"), "x");
  EXPECT_EQ(trim_unicode("x\u00e9"), "x\u00e9");            // U+00E9 is a letter
  EXPECT_EQ(trim_unicode("\xff a \xc2"), "\xff a \xc2");  // broken bytes are kept
}

TEST(Text, MaskUrlUserinfo) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"http://user:pw@host:4000/v1?a=b@c", "http://***@host:4000/v1?a=b@c"},
      {"https://a@b@host/x", "https://***@host/x"},
      {"user:pw@host:9090", "***@host:9090"},
      {"http://host:4000/v1/x@y", "http://host:4000/v1/x@y"},
      {"grpc://host", "grpc://host"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_url_userinfo(in), out) << in;
}

TEST(PrefixScan, Bounds) {
  using prefix_scan::prefix_scan_range_end_exclusive;
  EXPECT_EQ(prefix_scan_range_end_exclusive("abc"), "abd");
  EXPECT_EQ(prefix_scan_range_end_exclusive("a\xff\xff"), "b");
  EXPECT_EQ(prefix_scan_range_end_exclusive("a\xfe"), "a\xff");
  EXPECT_EQ(prefix_scan_range_end_exclusive("\xff\xff"), std::nullopt);
  EXPECT_EQ(prefix_scan_range_end_exclusive(""), std::nullopt);
  EXPECT_EQ(prefix_scan::prefix_scan_key_after("abc"), std::string("abc\0", 4));
}

}  // namespace
}  // namespace varnok_framework
