// JSON helpers of the membership records (sources only; keeps nlohmann out of public headers):
// a strict parser that refuses repeated keys, typed field readers with the reader's error texts,
// and a compact writer that escapes only the quotation mark, the backslash and control characters.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "varnok_davad_contract/membership/cluster_member.h"

namespace varnok_davad_contract::json_detail {

using Json = nlohmann::json;

std::expected<Json, JsonError> parse_strict(std::string_view text);

JsonError missing_field(std::string_view key);
JsonError invalid_type(std::string_view key, std::string_view expected);

// ---- readers: one overload per value type -------------------------------------------------------

std::expected<void, JsonError> read_value(const Json& v, std::string_view key, std::string& out);
std::expected<void, JsonError> read_value(const Json& v, std::string_view key, bool& out);

template <class I>
  requires std::is_integral_v<I>
std::expected<void, JsonError> read_value(const Json& v, std::string_view key, I& out) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(n);
      return {};
    }
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<I>) {
      if (n >= std::numeric_limits<I>::min() && n <= std::numeric_limits<I>::max()) {
        out = static_cast<I>(n);
        return {};
      }
    }
  } else {
    return std::unexpected(invalid_type(key, "an integer"));
  }
  return std::unexpected(JsonError{fmt::format(
      "invalid value for field `{}`: integer out of range for {}{}", key,
      std::is_signed_v<I> ? "i" : "u", sizeof(I) * 8)});
}

template <class T>
std::expected<void, JsonError> read_value(const Json& v, std::string_view key, std::vector<T>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(key, "a sequence"));
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    if (auto r = read_value(item, key, out.emplace_back()); !r) return r;
  }
  return {};
}

template <class T>
std::expected<void, JsonError> read_value(const Json& v, std::string_view key,
                                          std::map<std::string, T>& out) {
  if (!v.is_object()) return std::unexpected(invalid_type(key, "a map"));
  out.clear();
  for (const auto& [k, item] : v.items()) {
    if (auto r = read_value(item, key, out[k]); !r) return r;
  }
  return {};
}

template <class T>
std::expected<void, JsonError> read_value(const Json& v, std::string_view key, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  return read_value(v, key, out.emplace());
}

// A required key.
template <class T>
std::expected<void, JsonError> read_field(const Json& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(missing_field(key));
  return read_value(*it, key, out);
}

// An optional key: missing or null reads as absent.
template <class T>
std::expected<void, JsonError> read_optional_field(const Json& obj, std::string_view key,
                                                   std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    out.reset();
    return {};
  }
  return read_value(*it, key, out);
}

std::expected<void, JsonError> expect_object(const Json& v, std::string_view record);

// The fields of a record, taken from an object by key, or from an array that holds exactly the
// record's fields in declaration order. Fields are asked for in declaration order.
class RecordFields {
 public:
  static std::expected<RecordFields, JsonError> open(const Json& v, std::string_view record,
                                                     std::size_t field_count);

  // The next field's value; nullptr when the object lacks the key.
  const Json* next(std::string_view key);

  template <class T>
  std::expected<void, JsonError> required(std::string_view key, T& out) {
    const Json* f = next(key);
    if (f == nullptr) return std::unexpected(missing_field(key));
    return read_value(*f, key, out);
  }

  // Missing or null reads as absent.
  template <class T>
  std::expected<void, JsonError> optional(std::string_view key, std::optional<T>& out) {
    const Json* f = next(key);
    if (f == nullptr) {
      out.reset();
      return {};
    }
    return read_value(*f, key, out);
  }

 private:
  explicit RecordFields(const Json& v) : v_(&v) {}

  const Json* v_;
  std::size_t next_index_ = 0;
};

// ---- compact writer -----------------------------------------------------------------------------

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve = 128) { out_.reserve(reserve); }

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& null();
  JsonWriter& boolean(bool b);
  JsonWriter& number(std::int64_t n);
  JsonWriter& unsigned_number(std::uint64_t n);
  JsonWriter& string_array(const std::vector<std::string>& items);
  template <class T>
  JsonWriter& optional_string(const std::optional<T>& s) {
    return s ? string(*s) : null();
  }
  template <class T>
  JsonWriter& optional_number(const std::optional<T>& n) {
    if (!n) return null();
    if constexpr (std::is_signed_v<T>) return number(*n);
    else return unsigned_number(*n);
  }

  std::string take() && { return std::move(out_); }

 private:
  JsonWriter& open(char c);
  JsonWriter& close(char c);
  void separate();

  std::string out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

}  // namespace varnok_davad_contract::json_detail
