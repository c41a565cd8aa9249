#include "varnok_davad_contract/membership/text_util.h"

#include <algorithm>

#include "varnok_framework/text.h"

namespace varnok_davad_contract::text_util {

bool is_blank(std::string_view text) { return varnok_framework::trim_unicode(text).empty(); }

std::expected<std::int64_t, std::string_view> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmptyInteger);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(kInvalidDigit);
  }
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
  }
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (ec == std::errc::result_out_of_range || magnitude > kMax + 1) return std::unexpected(kTooSmall);
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (ec == std::errc::result_out_of_range || magnitude > kMax) return std::unexpected(kTooLarge);
  return static_cast<std::int64_t>(magnitude);
}

std::vector<std::string> normalize_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    const auto t = varnok_framework::trim_unicode(n);
    if (!t.empty()) out.emplace_back(t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace varnok_davad_contract::text_util
