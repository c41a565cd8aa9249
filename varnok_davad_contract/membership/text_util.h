// Small text rules shared by the membership records and the membership core: blank texts (empty
// after varnok_framework::trim_unicode), and decimal integer parsing with the error texts that membership messages carry
// ("cannot parse integer from empty string", "invalid digit found in string", "number too large
// to fit in target type", "number too small to fit in target type").
#pragma once

#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace varnok_davad_contract::text_util {

bool is_blank(std::string_view text);  // empty after varnok_framework::trim_unicode

inline constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kTooSmall = "number too small to fit in target type";

// Optional leading '+', then ASCII digits only.
template <class T>
  requires std::is_unsigned_v<T>
std::expected<T, std::string_view> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  else if (text.empty()) return std::unexpected(kEmptyInteger);
  if (text.empty()) return std::unexpected(kInvalidDigit);
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
  }
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected(kTooLarge);
  return value;
}

// Optional leading '+' or '-', then ASCII digits only.
std::expected<std::int64_t, std::string_view> parse_i64(std::string_view text);

// Trims every entry, drops empty ones, sorts by bytes and removes duplicates.
std::vector<std::string> normalize_names(const std::vector<std::string>& names);

}  // namespace varnok_davad_contract::text_util
