// The value types of the configuration documents that have more than one form: byte sizes
// (`SizeBytesYaml`, parsed by `parse_size_bytes`) and settings that may be an explicit null
// (`YamlNullable`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::config {

// A byte size as written: a plain YAML integer, or a size string such as "64GiB" or "1.5 TB"
// (kept unparsed until verification).
struct SizeBytesYaml {
  std::variant<std::uint64_t, std::string> value;

  static SizeBytesYaml bytes(std::uint64_t n) { return {n}; }
  static SizeBytesYaml text(std::string s) { return {std::move(s)}; }
  bool operator==(const SizeBytesYaml&) const = default;
};

// A setting that is an explicit null or a value. Held in an std::optional, it has three states:
// absent, null, value. A file never yields null (a plain null reads as absent); only documents
// built in memory hold it.
template <class T>
struct YamlNullable {
  std::optional<T> value;  // empty: the explicit null

  YamlNullable() = default;
  explicit YamlNullable(T v) : value(std::move(v)) {}
  static YamlNullable null() { return YamlNullable(); }

  bool is_null() const { return !value.has_value(); }
  bool operator==(const YamlNullable&) const = default;
};

// The byte count of `size`. Numbers are taken as they are. Texts: a decimal number (digits, at most
// one point) and an optional unit, blanks allowed around and between; the units are B, byte,
// bytes, KB, KiB, MB, MiB, GB, GiB, TB, TiB in any letter case, all binary (KB = KiB = 1024); a
// fraction is truncated toward zero. Every failure is ConfigError::InvalidClientConfig whose
// message starts with `label`, the setting's dotted path.
std::expected<std::uint64_t, KvError> parse_size_bytes(const SizeBytesYaml& size, std::string_view label);

}  // namespace varnok_kv::config
