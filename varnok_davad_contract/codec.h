// The compact binary codec: one encoder, one strict decoder and one debug printer for every record
// of the system, all driven by the record's single field list (VARNOK_RECORD, Boost.Describe).
//
// Layout: fields in declaration order, no names, no tags; integers fixed-width little-endian;
// bool one byte (0 or 1); floats IEEE-754 little-endian; strings (UTF-8), byte strings, sequences
// and maps: u64 length then the items (maps in strictly ascending key order); optionals: u8 tag 0/1
// then the value; enums (described C++ enums and std::variant): u32 variant index then the
// variant's fields; fixed arrays: items only.
//
// Supported field types: bool, fixed-width integers, float, double, std::byte, described enums,
// std::string, ByteString (std::vector<std::byte>), varnok_framework::Bytes, std::vector,
// std::map, std::optional, std::variant, std::array and VARNOK_RECORD records. Another type joins
// by specialising `Codec<T>` (see the primary template for what a specialisation offers).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/core.h>

#include "varnok_framework/bytes.h"
#include "varnok_framework/text.h"

namespace varnok_davad_contract::codec {

// A byte string: encoded as u64 length plus the bytes, printed as b"..".
using ByteString = std::vector<std::byte>;

// Why a decode failed. Every cause shows the same fixed text (`kDecodeErrorText`); the kind is
// kept for diagnostics and tests only.
struct DecodeError {
  enum class Kind : std::uint8_t {
    Truncated,         // the input ends before the value is complete
    TrailingBytes,     // bytes remain after the value (whole-buffer decoding)
    BadBool,           // a bool byte other than 0 or 1
    BadOptionTag,      // an optional tag other than 0 or 1
    BadEnumIndex,      // an enum or variant index that names no variant
    BadUtf8,           // a string that is not valid UTF-8
    LengthTooLarge,    // a length or count that cannot fit in the remaining input
    UnorderedMapKeys,  // map keys not strictly ascending (duplicates included)
  };
  Kind kind;

  bool operator==(const DecodeError&) const = default;
};

inline constexpr std::string_view kDecodeErrorText = "malformed compact binary input";

std::string_view decode_error_kind_name(DecodeError::Kind kind) noexcept;

// Appends the debug form of a byte string: b"..", printable ASCII as is, the rest as \xNN.
void append_byte_string(std::string& out, std::span<const std::byte> bytes);

// Writes into a buffer sized beforehand with the exact encoded size.
class Writer {
 public:
  Writer(std::byte* begin, std::byte* end) noexcept : pos_(begin), end_(end) {}
  void put(const void* data, std::size_t len) {
    if (len > static_cast<std::size_t>(end_ - pos_)) overflow();
    if (len != 0) std::memcpy(pos_, data, len);
    pos_ += len;
  }
  template <class T>
  void put_le(T value) {
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
      value = std::bit_cast<T>(std::byteswap(std::bit_cast<uint_of_size<sizeof(T)>>(value)));
    }
    put(&value, sizeof(T));
  }
  void put_len(std::size_t len) { put_le(static_cast<std::uint64_t>(len)); }
  std::byte* position() const noexcept { return pos_; }

 private:
  template <std::size_t N>
  using uint_of_size = std::conditional_t<
      N == 2, std::uint16_t, std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>;
  // A Codec whose size() undercounts what its encode() writes: a broken invariant.
  [[noreturn]] static void overflow();
  std::byte* pos_;
  std::byte* end_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::byte> in) noexcept
      : begin_(in.data()), pos_(in.data()), end_(in.data() + in.size()) {}

  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - pos_); }
  std::size_t consumed() const noexcept { return static_cast<std::size_t>(pos_ - begin_); }
  // The first failure, if any; later failures do not overwrite it.
  std::optional<DecodeError::Kind> error() const noexcept { return error_; }

  // Points `at` to the next `len` bytes and steps over them; fails (Truncated) when fewer remain.
  bool take(std::size_t len, const std::byte*& at) noexcept {
    if (len > remaining()) return fail(DecodeError::Kind::Truncated);
    at = pos_;
    pos_ += len;
    return true;
  }
  template <class T>
  bool get_le(T& value) noexcept {
    const std::byte* at = nullptr;
    if (!take(sizeof(T), at)) return false;
    std::memcpy(&value, at, sizeof(T));
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
      using U = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                   std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
      value = std::bit_cast<T>(std::byteswap(std::bit_cast<U>(value)));
    }
    return true;
  }
  // Reads a u64 length or count of items that each take at least `min_item_size` bytes, and
  // refuses it before anything is allocated when the remaining input cannot hold that many.
  bool get_len(std::size_t& len, std::size_t min_item_size) noexcept {
    std::uint64_t raw = 0;
    if (!get_le(raw)) return false;
    if (raw > remaining() / min_item_size) return fail(DecodeError::Kind::LengthTooLarge);
    len = static_cast<std::size_t>(raw);
    return true;
  }
  bool fail(DecodeError::Kind kind) noexcept {
    if (!error_) error_ = kind;
    return false;
  }

 private:
  const std::byte* begin_;
  const std::byte* pos_;
  const std::byte* end_;
  std::optional<DecodeError::Kind> error_;
};

// Primary template: a type without a specialisation cannot be encoded. A specialisation offers
//   static constexpr bool supported = true;
//   static constexpr std::size_t min_size;          // fewest bytes any value of T takes
//   static std::size_t size(const T&);              // exact encoded size
//   static void encode(Writer&, const T&);
//   static bool decode(Reader&, T&);                // false after recording the failure
//   static void print(std::string&, const T&);      // debug form
template <class T>
struct Codec {
  static constexpr bool supported = false;
};

template <class T>
concept Encodable = Codec<std::remove_cvref_t<T>>::supported;

// --- records -----------------------------------------------------------------------------------

namespace detail {
[[noreturn]] void panic_size_mismatch();

constexpr std::string_view unqualified(std::string_view name) noexcept {
  const auto at = name.rfind("::");
  return at == std::string_view::npos ? name : name.substr(at + 2);
}
}  // namespace detail

// Declares a record's field list once; the codec and the debug printer read it. Use at namespace
// scope after the struct: VARNOK_RECORD(UserRpcReq, (path)); VARNOK_RECORD(Empty, ()).
#define VARNOK_RECORD(T, MEMBERS)                                                          \
  BOOST_DESCRIBE_STRUCT(T, (), MEMBERS)                                                    \
  [[maybe_unused]] inline constexpr std::string_view varnok_record_name(const T*) noexcept { \
    return ::varnok_davad_contract::codec::detail::unqualified(#T);                        \
  }

template <class T>
concept Record = boost::describe::has_describe_members<T>::value && requires(const T* p) {
  { varnok_record_name(p) } -> std::convertible_to<std::string_view>;
};

template <Record T>
constexpr std::string_view record_name() noexcept {
  return varnok_record_name(static_cast<const T*>(nullptr));
}

// --- public entry points -----------------------------------------------------------------------

template <Encodable T>
std::size_t encoded_size(const T& value) {
  return Codec<T>::size(value);
}

// Appends the encoding of `value` to `out`.
template <Encodable T>
void encode_into(std::vector<std::byte>& out, const T& value) {
  const std::size_t start = out.size();
  const std::size_t size = Codec<T>::size(value);
  out.resize(start + size);
  Writer writer(out.data() + start, out.data() + out.size());
  Codec<T>::encode(writer, value);
  if (writer.position() != out.data() + out.size()) detail::panic_size_mismatch();
}

template <Encodable T>
std::vector<std::byte> encode(const T& value) {
  std::vector<std::byte> out;
  encode_into(out, value);
  return out;
}

// Decodes exactly one value that uses the whole input.
template <Encodable T>
std::expected<T, DecodeError> decode(std::span<const std::byte> input) {
  Reader reader(input);
  T value{};
  if (!Codec<T>::decode(reader, value)) return std::unexpected(DecodeError{reader.error().value_or(DecodeError::Kind::Truncated)});
  if (reader.remaining() != 0) return std::unexpected(DecodeError{DecodeError::Kind::TrailingBytes});
  return value;
}

template <class T>
struct Prefix {
  T value;
  std::size_t consumed;
};

// Decodes one value from the start of the input and reports how many bytes it took.
template <Encodable T>
std::expected<Prefix<T>, DecodeError> decode_prefix(std::span<const std::byte> input) {
  Reader reader(input);
  Prefix<T> out{T{}, 0};
  if (!Codec<T>::decode(reader, out.value)) return std::unexpected(DecodeError{reader.error().value_or(DecodeError::Kind::Truncated)});
  out.consumed = reader.consumed();
  return out;
}

template <Encodable T>
void debug_print(std::string& out, const T& value) {
  Codec<T>::print(out, value);
}

template <Encodable T>
std::string debug_string(const T& value) {
  std::string out;
  Codec<T>::print(out, value);
  return out;
}

// --- specialisations ---------------------------------------------------------------------------

namespace detail {
void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);
void append_float(std::string& out, double value);
void append_float(std::string& out, float value);

}  // namespace detail

template <>
struct Codec<bool> {
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = 1;
  static constexpr std::size_t fixed_size = 1;
  static std::size_t size(bool) { return 1; }
  static void encode(Writer& w, bool v) { w.put_le(static_cast<std::uint8_t>(v ? 1 : 0)); }
  static bool decode(Reader& r, bool& v) {
    std::uint8_t raw = 0;
    if (!r.get_le(raw)) return false;
    if (raw > 1) return r.fail(DecodeError::Kind::BadBool);
    v = raw == 1;
    return true;
  }
  static void print(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_floating_point_v<T>
struct Codec<T> {
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = sizeof(T);
  static constexpr std::size_t fixed_size = sizeof(T);
  static std::size_t size(T) { return sizeof(T); }
  static void encode(Writer& w, T v) { w.put_le(v); }
  static bool decode(Reader& r, T& v) { return r.get_le(v); }
  static void print(std::string& out, T v) {
    if constexpr (std::is_floating_point_v<T>) {
      detail::append_float(out, v);
    } else if constexpr (std::is_signed_v<T>) {
      detail::append_signed(out, static_cast<std::int64_t>(v));
    } else {
      detail::append_unsigned(out, static_cast<std::uint64_t>(v));
    }
  }
};

template <>
struct Codec<std::byte> {
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = 1;
  static constexpr std::size_t fixed_size = 1;
  static std::size_t size(std::byte) { return 1; }
  static void encode(Writer& w, std::byte v) { w.put(&v, 1); }
  static bool decode(Reader& r, std::byte& v) {
    const std::byte* at = nullptr;
    if (!r.take(1, at)) return false;
    v = *at;
    return true;
  }
  static void print(std::string& out, std::byte v) {
    detail::append_unsigned(out, static_cast<std::uint8_t>(v));
  }
};

// Described C++ enums: u32 position of the enumerator in its description.
template <class E>
  requires std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value
struct Codec<E> {
  using List = boost::describe::describe_enumerators<E>;
  static constexpr std::size_t count = boost::mp11::mp_size<List>::value;
  static_assert(count > 0, "an encodable enum needs at least one enumerator");

  static constexpr bool supported = true;
  static constexpr std::size_t min_size = 4;
  static constexpr std::size_t fixed_size = 4;
  static std::size_t size(E) { return 4; }

  // Position of `v`, or `count` for a value that names no enumerator.
  static std::uint32_t index_of(E v) {
    std::uint32_t found = count;
    std::uint32_t i = 0;
    boost::mp11::mp_for_each<List>([&](auto d) {
      if (found == count && d.value == v) found = i;
      ++i;
    });
    return found;
  }
  static void encode(Writer& w, E v);
  static bool decode(Reader& r, E& v) {
    std::uint32_t index = 0;
    if (!r.get_le(index)) return false;
    if (index >= count) return r.fail(DecodeError::Kind::BadEnumIndex);
    std::uint32_t i = 0;
    boost::mp11::mp_for_each<List>([&](auto d) {
      if (i++ == index) v = d.value;
    });
    return true;
  }
  static void print(std::string& out, E v) {
    bool named = false;
    boost::mp11::mp_for_each<List>([&](auto d) {
      if (!named && d.value == v) {
        out += d.name;
        named = true;
      }
    });
    if (!named) {
      out += "<invalid ";
      detail::append_signed(out, static_cast<std::int64_t>(v));
      out += '>';
    }
  }
};

namespace detail {
// Encoding a value that no enumerator names is a broken invariant of the sender.
[[noreturn]] void panic_unnamed_enum_value(std::int64_t value);
}  // namespace detail

template <class E>
  requires std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value
void Codec<E>::encode(Writer& w, E v) {
  const std::uint32_t index = index_of(v);
  if (index == count) detail::panic_unnamed_enum_value(static_cast<std::int64_t>(v));
  w.put_le(index);
}

template <>
struct Codec<std::string> {
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = 8;
  static std::size_t size(const std::string& v) { return 8 + v.size(); }
  static void encode(Writer& w, const std::string& v) {
    w.put_len(v.size());
    w.put(v.data(), v.size());
  }
  static bool decode(Reader& r, std::string& v) {
    std::size_t len = 0;
    const std::byte* at = nullptr;
    if (!r.get_len(len, 1) || !r.take(len, at)) return false;
    const std::string_view text(reinterpret_cast<const char*>(at), len);
    if (!varnok_framework::is_valid_utf8(text)) return r.fail(DecodeError::Kind::BadUtf8);
    v.assign(text);
    return true;
  }
  static void print(std::string& out, const std::string& v) { varnok_framework::append_quoted(out, v); }
};

template <>
struct Codec<ByteString> {
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = 8;
  static std::size_t size(const ByteString& v) { return 8 + v.size(); }
  static void encode(Writer& w, const ByteString& v) {
    w.put_len(v.size());
    w.put(v.data(), v.size());
  }
  static bool decode(Reader& r, ByteString& v) {
    std::size_t len = 0;
    const std::byte* at = nullptr;
    if (!r.get_len(len, 1) || !r.take(len, at)) return false;
    v.assign(at, at + len);
    return true;
  }
  static void print(std::string& out, const ByteString& v) { append_byte_string(out, v); }
};

// Bytes as a field: the same form as ByteString; a decoded value owns a copy of its bytes, so it
// never keeps the input alive.
template <>
struct Codec<varnok_framework::Bytes> {
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = 8;
  static std::size_t size(const varnok_framework::Bytes& v) { return 8 + v.size(); }
  static void encode(Writer& w, const varnok_framework::Bytes& v) {
    w.put_len(v.size());
    w.put(v.data(), v.size());
  }
  static bool decode(Reader& r, varnok_framework::Bytes& v) {
    std::size_t len = 0;
    const std::byte* at = nullptr;
    if (!r.get_len(len, 1) || !r.take(len, at)) return false;
    v = varnok_framework::Bytes::copy_from(std::span<const std::byte>(at, len));
    return true;
  }
  static void print(std::string& out, const varnok_framework::Bytes& v) {
    append_byte_string(out, v.span());
  }
};

namespace detail {
// Types whose in-memory form on this (little-endian) host is their wire form, so that sequences
// and arrays of them are copied in one block.
template <class T>
inline constexpr bool is_block_copyable_v =
    std::endian::native == std::endian::little &&
    ((std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_floating_point_v<T> ||
     std::is_same_v<T, std::byte>);

// Helpers over the items of a std::vector or std::array (std::vector<bool> included).
template <class R>
std::size_t items_size(const R& items) {
  using T = typename R::value_type;
  if constexpr (requires { Codec<T>::fixed_size; }) {
    return items.size() * Codec<T>::fixed_size;
  } else {
    std::size_t total = 0;
    for (const auto& item : items) total += Codec<T>::size(item);
    return total;
  }
}

template <class R>
void encode_items(Writer& w, const R& items) {
  using T = typename R::value_type;
  if constexpr (is_block_copyable_v<T>) {
    w.put(items.data(), items.size() * sizeof(T));
  } else {
    for (const auto& item : items) Codec<T>::encode(w, item);
  }
}

template <class R>
bool decode_items(Reader& r, R& items) {
  using T = typename R::value_type;
  if constexpr (is_block_copyable_v<T>) {
    const std::byte* at = nullptr;
    if (!r.take(items.size() * sizeof(T), at)) return false;
    if (!items.empty()) std::memcpy(items.data(), at, items.size() * sizeof(T));
    return true;
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if constexpr (std::is_same_v<T, bool>) {
        bool item = false;  // std::vector<bool> hands out proxies, not bool&
        if (!Codec<bool>::decode(r, item)) return false;
        items[i] = item;
      } else {
        if (!Codec<T>::decode(r, items[i])) return false;
      }
    }
    return true;
  }
}

template <class R>
void print_items(std::string& out, const R& items) {
  using T = typename R::value_type;
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    Codec<T>::print(out, item);
  }
  out += ']';
}
}  // namespace detail

template <class T, class A>
  requires(Encodable<T> && !std::is_same_v<std::vector<T, A>, ByteString>)
struct Codec<std::vector<T, A>> {
  static_assert(Codec<T>::min_size > 0, "sequence items must take at least one byte");
  using V = std::vector<T, A>;
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = 8;
  static std::size_t size(const V& v) { return 8 + detail::items_size(v); }
  static void encode(Writer& w, const V& v) {
    w.put_len(v.size());
    detail::encode_items(w, v);
  }
  static bool decode(Reader& r, V& v) {
    std::size_t count = 0;
    if (!r.get_len(count, Codec<T>::min_size)) return false;
    v.clear();
    v.resize(count);
    return detail::decode_items(r, v);
  }
  static void print(std::string& out, const V& v) { detail::print_items(out, v); }
};

template <class T, std::size_t N>
  requires Encodable<T>
struct Codec<std::array<T, N>> {
  using V = std::array<T, N>;
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = N * Codec<T>::min_size;
  static std::size_t size(const V& v) { return detail::items_size(v); }
  static void encode(Writer& w, const V& v) { detail::encode_items(w, v); }
  static bool decode(Reader& r, V& v) { return detail::decode_items(r, v); }
  static void print(std::string& out, const V& v) { detail::print_items(out, v); }
};

template <class K, class V, class C, class A>
  requires Encodable<K> && Encodable<V>
struct Codec<std::map<K, V, C, A>> {
  static_assert(Codec<K>::min_size + Codec<V>::min_size > 0,
                "map entries must take at least one byte");
  using M = std::map<K, V, C, A>;
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = 8;
  static std::size_t size(const M& m) {
    std::size_t total = 8;
    for (const auto& [k, v] : m) total += Codec<K>::size(k) + Codec<V>::size(v);
    return total;
  }
  static void encode(Writer& w, const M& m) {
    w.put_len(m.size());
    for (const auto& [k, v] : m) {
      Codec<K>::encode(w, k);
      Codec<V>::encode(w, v);
    }
  }
  static bool decode(Reader& r, M& m) {
    std::size_t count = 0;
    if (!r.get_len(count, Codec<K>::min_size + Codec<V>::min_size)) return false;
    m.clear();
    for (std::size_t i = 0; i < count; ++i) {
      K key{};
      V value{};
      if (!Codec<K>::decode(r, key) || !Codec<V>::decode(r, value)) return false;
      // Strictly ascending keys: the one canonical form, and no entry silently dropped.
      if (!m.empty() && !m.key_comp()(std::prev(m.end())->first, key)) {
        return r.fail(DecodeError::Kind::UnorderedMapKeys);
      }
      m.emplace_hint(m.end(), std::move(key), std::move(value));
    }
    return true;
  }
  static void print(std::string& out, const M& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ", ";
      first = false;
      Codec<K>::print(out, k);
      out += ": ";
      Codec<V>::print(out, v);
    }
    out += '}';
  }
};

template <class T>
  requires Encodable<T>
struct Codec<std::optional<T>> {
  using O = std::optional<T>;
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = 1;
  static std::size_t size(const O& v) { return 1 + (v ? Codec<T>::size(*v) : 0); }
  static void encode(Writer& w, const O& v) {
    w.put_le(static_cast<std::uint8_t>(v ? 1 : 0));
    if (v) Codec<T>::encode(w, *v);
  }
  static bool decode(Reader& r, O& v) {
    std::uint8_t tag = 0;
    if (!r.get_le(tag)) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    if (tag != 1) return r.fail(DecodeError::Kind::BadOptionTag);
    return Codec<T>::decode(r, v.emplace());
  }
  static void print(std::string& out, const O& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<T>::print(out, *v);
    out += ')';
  }
};

// std::variant: u32 alternative index, then the alternative.
template <class... Ts>
  requires(Encodable<Ts> && ...)
struct Codec<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  static constexpr bool supported = true;
  static constexpr std::size_t min_size = 4 + std::min({Codec<Ts>::min_size...});
  static std::size_t size(const V& v) {
    return 4 + std::visit([](const auto& alt) { return Codec<std::decay_t<decltype(alt)>>::size(alt); }, v);
  }
  static void encode(Writer& w, const V& v) {
    w.put_le(static_cast<std::uint32_t>(v.index()));
    std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::encode(w, alt); }, v);
  }
  static bool decode(Reader& r, V& v) {
    std::uint32_t index = 0;
    if (!r.get_le(index)) return false;
    if (index >= sizeof...(Ts)) return r.fail(DecodeError::Kind::BadEnumIndex);
    return kDecoders[index](r, v);
  }
  static void print(std::string& out, const V& v) {
    std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::print(out, alt); }, v);
  }

 private:
  template <std::size_t I>
  static bool decode_at(Reader& r, V& v) {
    return Codec<std::variant_alternative_t<I, V>>::decode(r, v.template emplace<I>());
  }
  static constexpr auto kDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool (*)(Reader&, V&), sizeof...(I)>{&decode_at<I>...};
  }(std::index_sequence_for<Ts...>{});
};

template <Record T>
struct Codec<T> {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  static_assert(boost::mp11::mp_empty<boost::describe::describe_bases<T, boost::describe::mod_any_access>>::value,
                "records are flat: list the fields, no bases");

  static constexpr bool supported = true;
  static constexpr std::size_t min_size = [] {
    std::size_t total = 0;
    boost::mp11::mp_for_each<Members>([&](auto d) {
      total += Codec<std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>>::min_size;
    });
    return total;
  }();

  static std::size_t size(const T& v) {
    std::size_t total = 0;
    boost::mp11::mp_for_each<Members>([&](auto d) { total += FieldCodec<decltype(d)>::size(v.*d.pointer); });
    return total;
  }
  static void encode(Writer& w, const T& v) {
    boost::mp11::mp_for_each<Members>([&](auto d) { FieldCodec<decltype(d)>::encode(w, v.*d.pointer); });
  }
  static bool decode(Reader& r, T& v) {
    bool ok = true;
    boost::mp11::mp_for_each<Members>([&](auto d) {
      if (ok) ok = FieldCodec<decltype(d)>::decode(r, v.*d.pointer);
    });
    return ok;
  }
  static void print(std::string& out, const T& v) {
    out += record_name<T>();
    if constexpr (boost::mp11::mp_size<Members>::value != 0) {
      out += " { ";
      bool first = true;
      boost::mp11::mp_for_each<Members>([&](auto d) {
        if (!first) out += ", ";
        first = false;
        out += d.name;
        out += ": ";
        FieldCodec<decltype(d)>::print(out, v.*d.pointer);
      });
      out += " }";
    }
  }

 private:
  template <class D>
  using FieldCodec = Codec<std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>>;
};

}  // namespace varnok_davad_contract::codec

template <>
struct fmt::formatter<varnok_davad_contract::codec::DecodeError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const varnok_davad_contract::codec::DecodeError&, Ctx& ctx) const {
    const auto text = varnok_davad_contract::codec::kDecodeErrorText;
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
