#include "varnok_kv/config/values.h"

#include <gtest/gtest.h>

namespace varnok_kv::config {
namespace {

TEST(ParseSizeBytes, NumbersAndSizeStrings) {
  struct Case {
    SizeBytesYaml size;
    std::uint64_t bytes;
  };
  const std::vector<Case> cases{
      {SizeBytesYaml::bytes(1024), 1024},
      {SizeBytesYaml::bytes(0), 0},
      {SizeBytesYaml::text("1024"), 1024},
      {SizeBytesYaml::text("1024B"), 1024},
      {SizeBytesYaml::text("1 KiB"), 1024},
      {SizeBytesYaml::text("1kb"), 1024},
      {SizeBytesYaml::text("1KB"), 1024},
      {SizeBytesYaml::text("2 bytes"), 2},
      {SizeBytesYaml::text(" 10 GiB\u00a0"), 10ull << 30},
      {SizeBytesYaml::text("16MB"), 16ull << 20},
      {SizeBytesYaml::text("1.5GiB"), 1610612736},
      {SizeBytesYaml::text(".5GiB"), 536870912},
      {SizeBytesYaml::text("0.5"), 0},
      {SizeBytesYaml::text("1.9"), 1},
      {SizeBytesYaml::text("0"), 0},
      {SizeBytesYaml::text("18446744073709551615"), 18446744073709551615ull},
      {SizeBytesYaml::text("2tib"), 2ull << 40},
      {SizeBytesYaml::text("1." + std::string(37, '0') + "1"), 1},  // 38 fraction digits
  };
  for (const auto& c : cases) {
    auto got = parse_size_bytes(c.size, "x");
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(*got, c.bytes);
  }
}

TEST(ParseSizeBytes, MessagesInCheckOrder) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases{
      {"", "l size must not be empty"},
      {"  \t", "l size must not be empty"},
      {".", "l size must start with a number, got: ."},
      {"GiB", "l size must start with a number, got: GiB"},
      {"+5", "l size must start with a number, got: +5"},
      {"-5", "l size must start with a number, got: -5"},
      {"1.2.3", "l size unit must be alphabetic, got: 1.2.3"},
      {"5 G B", "l size unit must be alphabetic, got: 5 G B"},
      {"5GB extra", "l size unit must be alphabetic, got: 5GB extra"},
      {"5 G", "l size unit must be one of B, KB, MB, GB, TB, KiB, MiB, GiB, TiB; got: 5 G"},
      {"1 K", "l size unit must be one of B, KB, MB, GB, TB, KiB, MiB, GiB, TiB; got: 1 K"},
      {"5PiB", "l size unit must be one of B, KB, MB, GB, TB, KiB, MiB, GiB, TiB; got: 5PiB"},
      {"5.", "l size has empty fractional part: 5."},
      {std::string(40, '9'), "l size is too large: " + std::string(40, '9')},
      {"0." + std::string(39, '0'), "l size has too many decimal places: 0." + std::string(39, '0')},
      {"300000000000000000000000000000000000TiB", "l size is too large: 300000000000000000000000000000000000TiB"},
      {"18446744073709551616", "l size exceeds u64 bytes: 18446744073709551616"},
      {"17179869184TiB", "l size exceeds u64 bytes: 17179869184TiB"},
  };
  for (const auto& c : cases) {
    auto got = parse_size_bytes(SizeBytesYaml::text(c.text), "l");
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), KvError(ConfigError::InvalidClientConfig{c.message}));
  }
}

}  // namespace
}  // namespace varnok_kv::config
