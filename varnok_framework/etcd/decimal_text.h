// Decimal text of etcd values that hold a signed 64-bit number (lease ids, id counters): an
// optional leading '+' or '-', then digits only; no spaces, no overflow.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varnok_framework::etcd {

inline std::optional<int64_t> parse_decimal_i64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace varnok_framework::etcd
