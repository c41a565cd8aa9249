// The JSON form of the error unions that travel as code plus JSON (P2pError, the KV error
// families): {"type":"<variant>","data":{<fields in declaration order>}}, compact. The variant
// name is the record name of the alternative and the fields are its VARNOK_RECORD field list, so
// writer, reader and the names come from that one list. Plain records use the same field forms
// (write_record, read_record).
//
// This header brings in nlohmann/json: include it only from the .cpp file that implements an
// error type's JSON form.
//
// Field forms: text as a JSON string; integers as JSON integers within the field's range (no
// fraction, no exponent); optionals as the value or null, read as absent when missing or null;
// lists as arrays; described enums as the snake_case enumerator name ("grpc" for Grpc).
//
// Reading is strict: the members "type" and "data" in any order (other members skipped), or the
// two-element array form [name, data]; inside "data" the fields in any order (other members
// skipped). A missing or repeated "type", "data" or field, an unknown variant name (compared
// exactly), a value of the wrong type or range and trailing text other than white space fail.
#pragma once

#include <algorithm>
#include <array>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/enum_names.h"

namespace varnok_davad_contract::tagged_json {

namespace detail {

using nlohmann::json;
using nlohmann::ordered_json;

// The JSON library keeps the last of repeated keys, so repeats are found while parsing: every
// object records its keys, and a repeat in the top-level object or in one of its direct child
// objects is remembered with that child's place (member name, or array index).
struct RepeatTracker {
  struct Frame {
    bool is_object = false;
    std::string place;  // member name or array index under the parent
    std::vector<std::string> keys;
    std::string pending_key;
    std::size_t items = 0;
  };
  std::vector<Frame> stack;
  std::vector<std::string> repeated_top;                             // keys repeated at top level
  std::vector<std::pair<std::string, std::string>> repeated_child;  // (child place, key)

  std::string child_place() {
    if (stack.empty()) return {};
    Frame& parent = stack.back();
    if (parent.is_object) return parent.pending_key;
    return std::to_string(parent.items++);
  }
  bool operator()(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        Frame frame;
        frame.is_object = event == json::parse_event_t::object_start;
        frame.place = child_place();
        stack.push_back(std::move(frame));
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key: {
        Frame& frame = stack.back();
        const auto& key = parsed.get_ref<const std::string&>();
        if (std::find(frame.keys.begin(), frame.keys.end(), key) != frame.keys.end()) {
          if (stack.size() == 1) repeated_top.push_back(key);
          if (stack.size() == 2) repeated_child.emplace_back(frame.place, key);
        } else if (stack.size() <= 2) {
          frame.keys.push_back(key);
        }
        frame.pending_key = key;
        break;
      }
      case json::parse_event_t::value:
        if (!stack.empty() && !stack.back().is_object) ++stack.back().items;
        break;
    }
    return true;
  }
  bool top_repeats(std::string_view key) const {
    return std::find(repeated_top.begin(), repeated_top.end(), key) != repeated_top.end();
  }
  bool child_repeats(std::string_view place, std::string_view key) const {
    return std::any_of(repeated_child.begin(), repeated_child.end(),
                       [&](const auto& p) { return p.first == place && p.second == key; });
  }
};

template <class T>
struct Field;

template <>
struct Field<std::string> {
  static ordered_json write(const std::string& v) { return v; }
  static std::expected<void, std::string> read(const json& v, std::string_view name, std::string& out) {
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type for field `{}`: expected a string", name));
    out = v.get_ref<const std::string&>();
    return {};
  }
};

template <class U>
  requires std::is_integral_v<U> && std::is_unsigned_v<U> && (!std::is_same_v<U, bool>)
struct Field<U> {
  static ordered_json write(U v) { return static_cast<std::uint64_t>(v); }
  static std::expected<void, std::string> read(const json& v, std::string_view name, U& out) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<U>::max()) {
      return std::unexpected(
          fmt::format("invalid value for field `{}`: expected an unsigned {}-bit integer", name, sizeof(U) * 8));
    }
    out = static_cast<U>(v.get<std::uint64_t>());
    return {};
  }
};

template <class S>
  requires std::is_integral_v<S> && std::is_signed_v<S>
struct Field<S> {
  static ordered_json write(S v) { return static_cast<std::int64_t>(v); }
  static std::expected<void, std::string> read(const json& v, std::string_view name, S& out) {
    const auto fail = [&] {
      return std::unexpected(
          fmt::format("invalid value for field `{}`: expected a signed {}-bit integer", name, sizeof(S) * 8));
    };
    std::int64_t wide = 0;
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail();
      }
      wide = static_cast<std::int64_t>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      wide = v.get<std::int64_t>();
    } else {
      return fail();
    }
    if (wide < std::numeric_limits<S>::min() || wide > std::numeric_limits<S>::max()) return fail();
    out = static_cast<S>(wide);
    return {};
  }
};

template <class E>
  requires std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value
struct Field<E> {
  static ordered_json write(E v) { return enum_snake_name(v); }
  static std::expected<void, std::string> read(const json& v, std::string_view name, E& out) {
    if (v.is_string()) {
      if (auto parsed = enum_from_snake_name<E>(v.get_ref<const std::string&>())) {
        out = *parsed;
        return {};
      }
    }
    return std::unexpected(
        fmt::format("invalid value for field `{}`: expected {}", name, enum_snake_names_text<E>()));
  }
};

template <class T>
struct Field<std::vector<T>> {
  static ordered_json write(const std::vector<T>& items) {
    ordered_json out = ordered_json::array();
    for (const auto& item : items) out.push_back(Field<T>::write(item));
    return out;
  }
  static std::expected<void, std::string> read(const json& v, std::string_view name, std::vector<T>& out) {
    if (!v.is_array()) return std::unexpected(fmt::format("invalid type for field `{}`: expected an array", name));
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      auto res = Field<T>::read(item, name, out.emplace_back());
      if (!res) return res;
    }
    return {};
  }
};

// Written as null when absent; read as absent when missing (see read_content) or null.
template <class T>
struct Field<std::optional<T>> {
  static ordered_json write(const std::optional<T>& v) { return v ? Field<T>::write(*v) : ordered_json(nullptr); }
  static std::expected<void, std::string> read(const json& v, std::string_view name, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    return Field<T>::read(v, name, out.emplace());
  }
};

template <class T>
inline constexpr bool kOptional = false;
template <class T>
inline constexpr bool kOptional<std::optional<T>> = true;

template <class Variant>
constexpr std::size_t kCount = std::variant_size_v<Variant>;

template <class Variant>
inline constexpr auto kNames = [] {
  std::array<std::string_view, kCount<Variant>> names{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((names[I] = codec::record_name<std::variant_alternative_t<I, Variant>>()), ...);
  }(std::make_index_sequence<kCount<Variant>>{});
  return names;
}();

template <class Variant>
std::string expected_variants_text() {
  std::string out;
  for (std::size_t i = 0; i < kNames<Variant>.size(); ++i) {
    if (i != 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", kNames<Variant>[i]);
  }
  return out;
}

// Reads the fields of record V from the object `content`; `repeated(name)` tells whether the
// parser saw that member twice.
template <class V, class Repeated>
std::expected<V, std::string> read_fields(const json& content, Repeated repeated) {
  V out{};
  std::string error;
  using Members = boost::describe::describe_members<V, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto d) {
    if (!error.empty()) return;
    using F = std::remove_cvref_t<decltype(out.*d.pointer)>;
    if (repeated(d.name)) {
      error = fmt::format("duplicate field `{}`", d.name);
      return;
    }
    const auto it = content.find(d.name);
    if (it == content.end()) {
      if (!kOptional<F>) error = fmt::format("missing field `{}`", d.name);
      return;
    }
    auto res = Field<F>::read(*it, d.name, out.*d.pointer);
    if (!res) error = std::move(res.error());
  });
  if (!error.empty()) return std::unexpected(std::move(error));
  return out;
}

template <class V>
ordered_json write_fields(const V& v) {
  ordered_json data = ordered_json::object();
  boost::mp11::mp_for_each<boost::describe::describe_members<V, boost::describe::mod_public>>([&](auto d) {
    data[d.name] = Field<std::remove_cvref_t<decltype(v.*d.pointer)>>::write(v.*d.pointer);
  });
  return data;
}

// Reads the content object of alternative V; `place` names the content's place for repeat checks.
template <class Variant, class V>
std::expected<Variant, std::string> read_content(const json& content, const RepeatTracker& repeats,
                                                 std::string_view place) {
  if (!content.is_object()) {
    return std::unexpected(
        fmt::format("invalid type for the content of `{}`: expected an object", codec::record_name<V>()));
  }
  auto read = read_fields<V>(content, [&](std::string_view name) { return repeats.child_repeats(place, name); });
  if (!read) return std::unexpected(std::move(read.error()));
  return Variant(std::in_place_type<V>, std::move(*read));
}

template <class Variant>
std::expected<Variant, std::string> read_variant(std::string_view name, const json& content,
                                                 const RepeatTracker& repeats, std::string_view place) {
  const auto& names = kNames<Variant>;
  const auto at = std::find(names.begin(), names.end(), name);
  if (at == names.end()) {
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of {}", name, expected_variants_text<Variant>()));
  }
  using Reader = std::expected<Variant, std::string> (*)(const json&, const RepeatTracker&, std::string_view);
  static constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, sizeof...(I)>{&read_content<Variant, std::variant_alternative_t<I, Variant>>...};
  }(std::make_index_sequence<kCount<Variant>>{});
  return kReaders[static_cast<std::size_t>(at - names.begin())](content, repeats, place);
}

}  // namespace detail

// The name of the alternative `index` of Variant (its record name).
template <class Variant>
constexpr std::string_view variant_name(std::size_t index) noexcept {
  return index < detail::kNames<Variant>.size() ? detail::kNames<Variant>[index] : std::string_view{};
}

// Appends the compact JSON form of `value`. Never fails; bytes of a text that are not UTF-8 are
// written as U+FFFD.
template <class Variant>
void write(std::string& out, const Variant& value) {
  using detail::ordered_json;
  ordered_json doc = ordered_json::object();
  doc["type"] = variant_name<Variant>(value.index());
  doc["data"] = std::visit([](const auto& alt) { return detail::write_fields(alt); }, value);
  out += doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Reads the JSON form strictly (see the top of this file); the error names what failed.
template <class Variant>
std::expected<Variant, std::string> read(std::string_view text) {
  using detail::json;
  detail::RepeatTracker repeats;
  json doc = json::parse(text, std::ref(repeats), /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(std::string("not a single well-formed JSON value"));

  if (doc.is_array()) {
    if (doc.size() != 2 || !doc[0].is_string()) {
      return std::unexpected(std::string("expected an array of variant name and content"));
    }
    return detail::read_variant<Variant>(doc[0].get_ref<const std::string&>(), doc[1], repeats, "1");
  }
  if (!doc.is_object()) return std::unexpected(std::string("expected an object with `type` and `data`"));
  for (const char* key : {"type", "data"}) {
    if (repeats.top_repeats(key)) return std::unexpected(fmt::format("duplicate field `{}`", key));
    if (!doc.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
  }
  const json& type = doc["type"];
  if (!type.is_string()) return std::unexpected(std::string("invalid type for field `type`: expected a string"));
  return detail::read_variant<Variant>(type.get_ref<const std::string&>(), doc["data"], repeats, "data");
}

// A plain record as one JSON object of its fields, in declaration order, with the field forms
// above. Never fails.
template <class T>
void write_record(std::string& out, const T& value) {
  out += detail::write_fields(value).dump(-1, ' ', false, detail::ordered_json::error_handler_t::replace);
}

// Reads that object strictly: besides the field rules, a member that is not a field fails.
template <class T>
std::expected<T, std::string> read_record(std::string_view text) {
  using detail::json;
  detail::RepeatTracker repeats;
  json doc = json::parse(text, std::ref(repeats), /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(std::string("not a single well-formed JSON value"));
  if (!doc.is_object()) return std::unexpected(std::string("expected an object"));
  for (const auto& item : doc.items()) {
    bool known = false;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto d) { known = known || item.key() == d.name; });
    if (!known) return std::unexpected(fmt::format("unknown field `{}`", item.key()));
  }
  return detail::read_fields<T>(doc, [&](std::string_view name) { return repeats.top_repeats(name); });
}

}  // namespace varnok_davad_contract::tagged_json
