// The strict YAML reader and the writer of the KV configuration documents, driven by the records'
// field lists (VARNOK_RECORD): a key is a field name, and the field's type says how its value
// reads and writes. This header brings in yaml-cpp: include it only from the configuration's
// implementation files.
//
// Reading rules:
//   - a mapping is read key by key: an unknown key, a key given twice and (after the last key) a
//     missing required key fail; a field of type std::optional is optional, and so is every field
//     of a record that declares `kYamlKeysDefault` (it keeps its default) and every field whose
//     type is such a record;
//   - a plain null (empty, ~, null, Null, NULL, or tagged !!null) of an optional key reads as
//     absent; a quoted "null" is a string;
//   - plain scalars resolve as in the YAML 1.2 core schema (null, booleans, integers, floats,
//     strings); quoted scalars are strings. Integers must fit their type; texts take any scalar
//     but null;
//   - failures name the key path, the reader's message and the position ("varnokkv_spec: missing
//     field `cluster_name` at line 3 column 3").
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "varnok_davad_contract/codec.h"
#include "varnok_davad_contract/enum_names.h"
#include "varnok_kv/config/values.h"

namespace varnok_kv::config::yaml_io {

// Collects the first failure of a read, with the key path to the failing node.
class Reader {
 public:
  // Records the failure (the first one wins) and returns false.
  bool fail(const YAML::Node& at, std::string message) {
    if (!failed_) {
      failed_ = true;
      message_ = std::move(message);
      mark_ = at.Mark();
      failed_path_ = path();
    }
    return false;
  }
  bool failed() const { return failed_; }
  // "<path>: <message> at line L column C" (1-based position).
  std::string error_text() const;
  // The 1-based line of the failure, 0 when unknown.
  int error_line() const { return mark_.is_null() ? 0 : mark_.line + 1; }

  class Scope {
   public:
    explicit Scope(Reader& r) : r_(r) {}
    ~Scope() { r_.segments_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Reader& r_;
  };
  [[nodiscard]] Scope key(std::string_view name) {
    segments_.push_back(segments_.empty() ? std::string(name) : "." + std::string(name));
    return Scope(*this);
  }
  [[nodiscard]] Scope index(std::size_t i) {
    segments_.push_back(fmt::format("[{}]", i));
    return Scope(*this);
  }

 private:
  std::string path() const;

  std::vector<std::string> segments_;
  bool failed_ = false;
  std::string message_;
  YAML::Mark mark_ = YAML::Mark::null_mark();
  std::string failed_path_;
};

// What a scalar resolves to.
enum class ScalarKind { Null, Bool, Int, Float, String, Unsupported };
ScalarKind scalar_kind(const YAML::Node& node);
bool is_null(const YAML::Node& node);
// What the reader found, for type messages: "unit value", "integer `5`", "string \"x\"", ...
std::string found_text(const YAML::Node& node);
// "invalid type: <found>, expected <what>".
std::string invalid_type(const YAML::Node& node, std::string_view what);
// A plain integer scalar (decimal with sign, 0x.., 0o..): its sign and magnitude, none on overflow
// of 64 bits.
struct ParsedInt {
  bool negative = false;
  std::uint64_t magnitude = 0;
};
std::optional<ParsedInt> parse_int(std::string_view text);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string names_text(const std::vector<std::string_view>& names);

template <class T>
struct Codec;

template <class T>
concept DefaultKeys = requires {
  T::kYamlKeysDefault;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <>
struct Codec<std::string> {
  static bool read(Reader& r, const YAML::Node& n, std::string& out) {
    if (!n.IsScalar() || is_null(n)) return r.fail(n, invalid_type(n, "a string"));
    out = n.Scalar();
    return true;
  }
  static void write(YAML::Emitter& e, const std::string& v) { e << YAML::DoubleQuoted << v; }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, const YAML::Node& n, bool& out) {
    if (scalar_kind(n) != ScalarKind::Bool) return r.fail(n, invalid_type(n, "a boolean"));
    const char c = n.Scalar()[0];
    out = c == 't' || c == 'T';
    return true;
  }
  static void write(YAML::Emitter& e, bool v) { e << (v ? "true" : "false"); }
};

template <class U>
requires std::is_integral_v<U> && std::is_unsigned_v<U> &&(!std::is_same_v<U, bool>)struct Codec<U> {
  static std::string type_name() { return fmt::format("u{}", sizeof(U) * 8); }
  static bool read(Reader& r, const YAML::Node& n, U& out) {
    if (scalar_kind(n) != ScalarKind::Int) return r.fail(n, invalid_type(n, type_name()));
    const auto parsed = parse_int(n.Scalar());
    if (!parsed || (parsed->negative && parsed->magnitude != 0) || parsed->magnitude > std::numeric_limits<U>::max()) {
      return r.fail(n, fmt::format("invalid value: integer `{}`, expected {}", n.Scalar(), type_name()));
    }
    out = static_cast<U>(parsed->magnitude);
    return true;
  }
  static void write(YAML::Emitter& e, U v) { e << static_cast<std::uint64_t>(v); }
};

template <varnok_davad_contract::DescribedEnum E>
struct Codec<E> {
  static bool read(Reader& r, const YAML::Node& n, E& out) {
    if (!n.IsScalar() || is_null(n)) {
      return r.fail(n, invalid_type(n, varnok_davad_contract::enum_snake_names_text<E>()));
    }
    if (auto v = varnok_davad_contract::enum_from_snake_name<E>(n.Scalar())) {
      out = *v;
      return true;
    }
    return r.fail(n, fmt::format("unknown variant `{}`, expected {}", n.Scalar(),
                                 varnok_davad_contract::enum_snake_names_text<E>()));
  }
  static void write(YAML::Emitter& e, E v) { e << varnok_davad_contract::enum_snake_name(v); }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, const YAML::Node& n, std::vector<T>& out) {
    if (!n.IsSequence()) return r.fail(n, invalid_type(n, "a sequence"));
    out.clear();
    out.reserve(n.size());
    std::size_t i = 0;
    for (const auto& item : n) {
      auto scope = r.index(i++);
      if (!Codec<T>::read(r, item, out.emplace_back())) return false;
    }
    return true;
  }
  static void write(YAML::Emitter& e, const std::vector<T>& v) {
    e << YAML::BeginSeq;
    for (const auto& item : v) Codec<T>::write(e, item);
    e << YAML::EndSeq;
  }
};

// Keys are read as text (an integer key 0 is the text "0"); a key given twice fails.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(Reader& r, const YAML::Node& n, std::map<std::string, T>& out) {
    if (!n.IsMap()) return r.fail(n, invalid_type(n, "a map"));
    out.clear();
    for (auto it = n.begin(); it != n.end(); ++it) {
      std::string key;
      if (!Codec<std::string>::read(r, it->first, key)) return false;
      auto scope = r.key(key);
      if (out.contains(key)) return r.fail(it->first, fmt::format("duplicate entry with key `{}`", key));
      if (!Codec<T>::read(r, it->second, out[key])) return false;
    }
    return true;
  }
  static void write(YAML::Emitter& e, const std::map<std::string, T>& v) {
    e << YAML::BeginMap;
    for (const auto& [key, value] : v) {
      e << YAML::Key;
      Codec<std::string>::write(e, key);
      e << YAML::Value;
      Codec<T>::write(e, value);
    }
    e << YAML::EndMap;
  }
};

template <>
struct Codec<SizeBytesYaml> {
  static bool read(Reader& r, const YAML::Node& n, SizeBytesYaml& out);
  static void write(YAML::Emitter& e, const SizeBytesYaml& v);
};

// Null first, then T; a value that is neither fails with one message, whatever T's reader said.
template <class T>
struct Codec<YamlNullable<T>> {
  static bool read(Reader& r, const YAML::Node& n, YamlNullable<T>& out) {
    if (is_null(n)) {
      out = YamlNullable<T>::null();
      return true;
    }
    Reader inner;
    T value{};
    if (!Codec<T>::read(inner, n, value)) {
      return r.fail(n, "data did not match any variant of untagged enum YamlNullable");
    }
    out = YamlNullable<T>(std::move(value));
    return true;
  }
  static void write(YAML::Emitter& e, const YamlNullable<T>& v) {
    if (v.is_null()) {
      e << YAML::Null;
    } else {
      Codec<T>::write(e, *v.value);
    }
  }
};

template <varnok_davad_contract::codec::Record T>
struct Codec<T> {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  static constexpr std::size_t kCount = boost::mp11::mp_size<Members>::value;

  static std::vector<std::string_view> field_names() {
    std::vector<std::string_view> names;
    boost::mp11::mp_for_each<Members>([&](auto d) { names.emplace_back(d.name); });
    return names;
  }

  static bool read(Reader& r, const YAML::Node& n, T& out) {
    const std::string type = fmt::format("struct {}", varnok_davad_contract::codec::record_name<T>());
    if (!n.IsMap()) return r.fail(n, invalid_type(n, type));
    std::array<bool, kCount> seen{};
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar() || is_null(it->first))
        return r.fail(it->first, invalid_type(it->first, "a field name"));
      const std::string& key = it->first.Scalar();
      bool known = false;
      bool ok = true;
      std::size_t i = 0;
      boost::mp11::mp_for_each<Members>([&](auto d) {
        if (!known && key == d.name) {
          known = true;
          if (seen[i]) {
            ok = r.fail(it->first, fmt::format("duplicate field `{}`", key));
            return;
          }
          seen[i] = true;
          auto scope = r.key(key);
          ok = read_field(r, it->second, out.*d.pointer);
        }
        ++i;
      });
      if (!known) {
        return r.fail(it->first, fmt::format("unknown field `{}`, expected {}", key, names_text(field_names())));
      }
      if (!ok) return false;
    }
    std::size_t i = 0;
    bool ok = true;
    boost::mp11::mp_for_each<Members>([&](auto d) {
      using F = std::remove_cvref_t<decltype(out.*d.pointer)>;
      if (ok && !seen[i] && !kIsOptional<F> && !DefaultKeys<T> && !DefaultKeys<F>) {
        ok = r.fail(n, fmt::format("missing field `{}`", d.name));
      }
      ++i;
    });
    return ok;
  }

  // Keys in declaration order; absent optional fields are left out.
  static void write(YAML::Emitter& e, const T& v) {
    e << YAML::BeginMap;
    boost::mp11::mp_for_each<Members>([&](auto d) {
      const auto& field = v.*d.pointer;
      using F = std::remove_cvref_t<decltype(field)>;
      if constexpr (kIsOptional<F>) {
        if (!field) return;
        e << YAML::Key << d.name << YAML::Value;
        Codec<typename F::value_type>::write(e, *field);
      } else {
        e << YAML::Key << d.name << YAML::Value;
        Codec<F>::write(e, field);
      }
    });
    e << YAML::EndMap;
  }

 private:
  template <class F>
  static bool read_field(Reader& r, const YAML::Node& n, F& out) {
    if constexpr (kIsOptional<F>) {
      if (is_null(n)) {
        out.reset();
        return true;
      }
      return Codec<typename F::value_type>::read(r, n, out.emplace());
    } else {
      if ((DefaultKeys<T> || DefaultKeys<F>)&&is_null(n)) return true;
      return Codec<F>::read(r, n, out);
    }
  }
};

// Parses `text` as one YAML document of T. The error is the reader's text with its position.
struct DocumentError {
  std::string message;
  int line = 0;  // 1-based, 0 when unknown
};
std::expected<YAML::Node, DocumentError> load_document(std::string_view text);

template <class T>
std::expected<T, DocumentError> read_document(std::string_view text) {
  auto doc = load_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  Reader r;
  T out{};
  try {
    if (Codec<T>::read(r, *doc, out)) return out;
  } catch (const std::exception& e) {
    // yaml-cpp raises on some malformed node graphs while they are walked.
    return std::unexpected(DocumentError{e.what(), 0});
  }
  return std::unexpected(DocumentError{r.error_text(), r.error_line()});
}

// A configuration document: the reader's failure becomes ConfigError::YamlParseError whose
// detail holds the message with its position and, between "--- YAML BEGIN ---" and
// "--- YAML END ---", only a short excerpt of the failing line (never the whole document, which
// can hold credentials).
KvError yaml_parse_error(std::string_view text, const DocumentError& error);

template <class T>
std::expected<T, KvError> parse_config_document(std::string_view text) {
  auto read = read_document<T>(text);
  if (!read) return std::unexpected(yaml_parse_error(text, read.error()));
  return std::move(*read);
}

// The whole file as UTF-8 text; failures are ConfigError::FileReadError.
std::expected<std::string, KvError> read_config_file(const std::string& path);

template <class T>
std::expected<T, KvError> load_config_file(const std::string& path) {
  auto text = read_config_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_config_document<T>(*text);
}

template <class T>
std::string write_document(const T& value) {
  YAML::Emitter e;
  Codec<T>::write(e, value);
  return std::string(e.c_str()) + "\n";
}

}  // namespace varnok_kv::config::yaml_io
