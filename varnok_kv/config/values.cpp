#include "varnok_kv/config/values.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "varnok_framework/text.h"
#include "varnok_kv/config/checks.h"

namespace varnok_kv::config {
namespace {

using u128 = unsigned __int128;

struct Unit {
  std::string_view name;
  std::uint64_t multiplier;
};
constexpr std::array<Unit, 12> kUnits{{
    {"", 1},
    {"b", 1},
    {"byte", 1},
    {"bytes", 1},
    {"kb", 1ull << 10},
    {"kib", 1ull << 10},
    {"mb", 1ull << 20},
    {"mib", 1ull << 20},
    {"gb", 1ull << 30},
    {"gib", 1ull << 30},
    {"tb", 1ull << 40},
    {"tib", 1ull << 40},
}};

std::optional<std::uint64_t> unit_multiplier(std::string_view lower) {
  for (const auto& unit : kUnits) {
    if (unit.name == lower) return unit.multiplier;
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::expected<std::uint64_t, KvError> parse_size_bytes(const SizeBytesYaml& size, std::string_view label) {
  if (const auto* n = std::get_if<std::uint64_t>(&size.value)) return *n;
  const std::string& written = std::get<std::string>(size.value);
  const auto refuse_got = [&](std::string_view what) {
    return invalid_client_config(fmt::format("{} size {}{}", label, what, written));
  };

  const std::string_view text = varnok_framework::trim_unicode(written);
  if (text.empty()) return invalid_client_config(fmt::format("{} size must not be empty", label));

  std::size_t end = 0;
  bool point = false;
  for (; end < text.size(); ++end) {
    if (text[end] == '.') {
      if (point) break;
      point = true;
    } else if (!is_digit(text[end])) {
      break;
    }
  }
  const std::string_view number = text.substr(0, end);
  const std::string_view unit = varnok_framework::trim_unicode(text.substr(end));
  if (number.find_first_of("0123456789") == std::string_view::npos)
    return refuse_got("must start with a number, got: ");
  for (char c : unit) {
    if (!is_ascii_letter(c)) return refuse_got("unit must be alphabetic, got: ");
  }
  const auto multiplier = unit_multiplier(varnok_framework::ascii_lower(unit));
  if (!multiplier) return refuse_got("unit must be one of B, KB, MB, GB, TB, KiB, MiB, GiB, TiB; got: ");

  const std::size_t dot = number.find('.');
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
  if (dot != std::string_view::npos && fraction.empty()) return refuse_got("has empty fractional part: ");

  u128 digits = 0;
  constexpr u128 kMax = ~u128{0};
  for (char c : number) {
    if (c == '.') continue;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (digits > (kMax - d) / 10) return refuse_got("is too large: ");
    digits = digits * 10 + d;
  }
  if (fraction.size() > 38) return refuse_got("has too many decimal places: ");
  if (digits != 0 && *multiplier > kMax / digits) return refuse_got("is too large: ");
  u128 scaled = digits * *multiplier;
  for (std::size_t i = 0; i < fraction.size(); ++i) scaled /= 10;
  if (scaled > std::numeric_limits<std::uint64_t>::max()) return refuse_got("exceeds u64 bytes: ");
  return static_cast<std::uint64_t>(scaled);
}

}  // namespace varnok_kv::config
