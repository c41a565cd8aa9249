#include "varnok_kv/flat_dict/flat_dict.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "varnok_framework/expected.h"
#include "varnok_framework/overloaded.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/text.h"
#include "varnok_kv/flat_dict/kvclient_encode.h"

namespace varnok_kv {

namespace {

using user_api::flat_dict::FlatBytes;
using user_api::flat_dict::FlatBytesRange;
using user_api::flat_dict::FlatDict;
using user_api::flat_dict::FlatTypeId;
using user_api::flat_dict::FlatValue;
using memholder::kvclient_encode::FlatKvBorrowedEntry;
using memholder::kvclient_encode::FlatKvBorrowedValue;

constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;

std::uint64_t load_le(const std::byte* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(std::to_integer<std::uint8_t>(p[i])) << (8 * i);
  return v;
}

std::byte* store_le(std::byte* p, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = std::byte(static_cast<std::uint8_t>(v >> (8 * i)));
  return p + n;
}

std::byte* store_bytes(std::byte* p, const void* src, std::size_t n) {
  if (n != 0) std::memcpy(p, src, n);
  return p + n;
}

std::string_view as_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- the parser shared by the decoders and the field lookup -------------------------------------

enum class FaultKind { Truncated, KeyUtf8, Int64Len, Float64Len, BoolLen, StrUtf8, UnknownType, Trailing };

// What stopped the parser; the message depends on who asked (see `message`).
struct Fault {
  FaultKind kind = FaultKind::Truncated;
  std::string_view what{};  // Truncated: the field whose bytes ran out
  std::string_view key{};   // the entry's key, valid UTF-8, from Int64Len on
  std::string utf8{};       // KeyUtf8 and StrUtf8: the UTF-8 fault
  std::uint8_t type_id = 0;
};

struct RawEntry {
  std::string_view key;
  FlatTypeId type;
  std::size_t offset = 0;  // of the value bytes
  std::size_t len = 0;
};

// Checks each field in format order; a count larger than the entries present ends in the
// truncation of the field where the bytes run out.
class Parser {
 public:
  explicit Parser(std::span<const std::byte> buf) : buf_(buf) {}

  std::expected<std::uint32_t, Fault> count() {
    if (remaining() < 4) return std::unexpected(truncated("entry count header"));
    return static_cast<std::uint32_t>(take_le(4));
  }

  std::expected<RawEntry, Fault> next() {
    if (remaining() < 4) return std::unexpected(truncated("key length"));
    const std::size_t key_len = take_le(4);
    if (remaining() < key_len) return std::unexpected(truncated("key bytes"));
    const std::string_view key = as_text(buf_.subspan(pos_, key_len));
    pos_ += key_len;
    if (auto fault = varnok_framework::first_invalid_utf8(key)) {
      return std::unexpected(Fault{.kind = FaultKind::KeyUtf8, .utf8 = varnok_framework::utf8_fault_text(*fault)});
    }
    if (remaining() < 1) return std::unexpected(truncated("value type id"));
    const auto id = static_cast<std::uint8_t>(take_le(1));
    if (remaining() < 4) return std::unexpected(truncated("value length"));
    const std::size_t len = take_le(4);
    if (remaining() < len) return std::unexpected(truncated("value bytes"));
    const RawEntry entry{key, FlatTypeId{id}, pos_, len};
    pos_ += len;
    switch (entry.type) {
      case FlatTypeId::Int64:
        if (len != 8) return std::unexpected(Fault{.kind = FaultKind::Int64Len, .key = key});
        break;
      case FlatTypeId::Float64:
        if (len != 8) return std::unexpected(Fault{.kind = FaultKind::Float64Len, .key = key});
        break;
      case FlatTypeId::Bool:
        if (len != 1) return std::unexpected(Fault{.kind = FaultKind::BoolLen, .key = key});
        break;
      case FlatTypeId::Str:
        if (auto fault = varnok_framework::first_invalid_utf8(as_text(buf_.subspan(entry.offset, len)))) {
          return std::unexpected(Fault{.kind = FaultKind::StrUtf8, .key = key, .utf8 = varnok_framework::utf8_fault_text(*fault)});
        }
        break;
      case FlatTypeId::Bytes:
        break;
      default:
        return std::unexpected(Fault{.kind = FaultKind::UnknownType, .key = key, .type_id = id});
    }
    return entry;
  }

  std::optional<Fault> finish() const {
    if (remaining() != 0) return Fault{.kind = FaultKind::Trailing};
    return std::nullopt;
  }

  std::size_t remaining() const { return buf_.size() - pos_; }

 private:
  static Fault truncated(std::string_view what) { return Fault{.kind = FaultKind::Truncated, .what = what}; }
  std::size_t take_le(std::size_t n) {
    const auto v = static_cast<std::size_t>(load_le(buf_.data() + pos_, n));
    pos_ += n;
    return v;
  }

  std::span<const std::byte> buf_;
  std::size_t pos_ = 0;
};

// The decoders' messages are bare; the field lookup puts "flat dict " before them and names one
// scalar length rule for both numeric kinds.
enum class Voice { Decoder, Lookup };

std::string message(const Fault& f, Voice voice) {
  const std::string key = varnok_framework::quoted(f.key);
  std::string text;
  switch (f.kind) {
    case FaultKind::Truncated: text = fmt::format("truncated {}", f.what); break;
    case FaultKind::KeyUtf8: text = fmt::format("invalid UTF-8 key: {}", f.utf8); break;
    case FaultKind::Int64Len:
    case FaultKind::Float64Len:
      if (voice == Voice::Lookup) {
        text = fmt::format("scalar length must be 8 (key={})", key);
      } else {
        text = fmt::format("{} length must be 8 (key={})", f.kind == FaultKind::Int64Len ? "int64" : "float64", key);
      }
      break;
    case FaultKind::BoolLen: text = fmt::format("bool length must be 1 (key={})", key); break;
    case FaultKind::StrUtf8: text = fmt::format("invalid UTF-8 string value for key {}: {}", key, f.utf8); break;
    case FaultKind::UnknownType: text = fmt::format("unknown type id {} for key {}", f.type_id, key); break;
    case FaultKind::Trailing: text = "trailing bytes present"; break;
  }
  return voice == Voice::Lookup ? "flat dict " + text : text;
}

FlatKvBorrowedValue borrowed_value(std::span<const std::byte> buf, const RawEntry& e) {
  const std::byte* value = buf.data() + e.offset;
  switch (e.type) {
    case FlatTypeId::Int64: return static_cast<std::int64_t>(load_le(value, 8));
    case FlatTypeId::Float64: return std::bit_cast<double>(load_le(value, 8));
    case FlatTypeId::Bool: return std::to_integer<std::uint8_t>(*value) != 0;
    case FlatTypeId::Str: return as_text(buf.subspan(e.offset, e.len));
    case FlatTypeId::Bytes: break;
  }
  return FlatBytesRange{e.offset, e.len};
}

KvError invalid_argument(std::string detail) { return KvError(ApiError::InvalidArgument{std::move(detail)}); }
KvError unknown(std::string detail) { return KvError(ApiError::Unknown{std::move(detail)}); }

}  // namespace

// ---- zero-copy decoders and the field-pointer form ----------------------------------------------

namespace memholder::kvclient_encode {

std::expected<std::vector<FlatKvBorrowedEntry>, std::string> flat_kv_decode_borrowed(std::span<const std::byte> bytes) {
  Parser parser(bytes);
  auto count = parser.count();
  if (!count) return std::unexpected(message(count.error(), Voice::Decoder));
  std::vector<FlatKvBorrowedEntry> out;
  // An entry takes at least 9 bytes, so a false count reserves no more than the buffer can hold.
  out.reserve(std::min<std::size_t>(*count, parser.remaining() / 9));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto entry = parser.next();
    if (!entry) return std::unexpected(message(entry.error(), Voice::Decoder));
    out.push_back({entry->key, borrowed_value(bytes, *entry)});
  }
  if (auto fault = parser.finish()) return std::unexpected(message(*fault, Voice::Decoder));
  return out;
}

std::expected<std::vector<std::pair<std::string, FlatKvValueRange>>, std::string> flat_kv_decode_ranges(
    std::span<const std::byte> bytes) {
  VARNOK_TRY(auto borrowed, flat_kv_decode_borrowed(bytes));
  std::vector<std::pair<std::string, FlatKvValueRange>> out;
  out.reserve(borrowed.size());
  for (const auto& entry : borrowed) {
    out.emplace_back(std::string(entry.key), std::visit(varnok_framework::Overloaded{
                                                            [](std::string_view s) -> FlatKvValueRange {
                                                              return std::string(s);
                                                            },
                                                            [](const auto& v) -> FlatKvValueRange { return v; },
                                                        },
                                                        entry.value));
  }
  return out;
}

std::expected<std::uint64_t, KvError> calc_flat_dict_encoded_len(std::span<const FlatDictFieldPtr> fields) {
  if (fields.size() >= kU32Limit) return std::unexpected(unknown("flat dict too large"));
  std::uint64_t total = 4;
  for (const auto& f : fields) {
    switch (FlatTypeId{f.type_id}) {
      case FlatTypeId::Int64:
      case FlatTypeId::Float64:
        if (f.value_len != 8) return std::unexpected(unknown("flat dict scalar length must be 8"));
        break;
      case FlatTypeId::Bool:
        if (f.value_len != 1) return std::unexpected(unknown("flat dict bool length must be 1"));
        break;
      case FlatTypeId::Str:
      case FlatTypeId::Bytes:
        break;
      default:
        return std::unexpected(unknown(fmt::format("flat dict unknown type id {}", f.type_id)));
    }
    total += std::uint64_t{f.key_len} + f.value_len + 9;
    if (total >= kU32Limit) return std::unexpected(unknown("flat dict encoded payload too large"));
  }
  return total;
}

std::expected<void, KvError> write_flat_dict_field_ptrs(std::span<const FlatDictFieldPtr> fields,
                                                         std::span<std::byte> out) {
  VARNOK_TRY(const std::uint64_t len, calc_flat_dict_encoded_len(fields));
  if (out.size() != len) {
    varnok_framework::panic(fmt::format("flat dict buffer of {} bytes for an encoded length of {}", out.size(), len));
  }
  std::byte* p = store_le(out.data(), fields.size(), 4);
  for (const auto& f : fields) {
    p = store_le(p, f.key_len, 4);
    p = store_bytes(p, f.key, f.key_len);
    p = store_le(p, f.type_id, 1);
    p = store_le(p, f.value_len, 4);
    const auto type = FlatTypeId{f.type_id};
    if (type == FlatTypeId::Str || type == FlatTypeId::Bytes) {
      p = store_bytes(p, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(f.value)), f.value_len);
    } else {
      p = store_le(p, f.value, f.value_len);
    }
  }
  return {};
}

}  // namespace memholder::kvclient_encode

// ---- the typed form -----------------------------------------------------------------------------

namespace user_api::codec_flat_dict {

std::expected<std::vector<std::byte>, KvError> encode_flat_dict_bytes(const FlatDict& dict) {
  if (dict.size() >= kU32Limit) return std::unexpected(invalid_argument("flat dict too large"));
  std::size_t total = 4;
  for (const auto& [key, value] : dict) {
    if (key.size() >= kU32Limit) return std::unexpected(invalid_argument("flat dict key too large"));
    const std::size_t len = std::visit(
        varnok_framework::Overloaded{
            [](const std::string& s) { return s.size(); },
            [](const FlatBytes& b) { return b.size(); },
            [](bool) -> std::size_t { return 1; },
            [](const auto&) -> std::size_t { return 8; },
        },
        value);
    if (len >= kU32Limit) {
      return std::unexpected(invalid_argument(std::holds_alternative<std::string>(value) ? "flat dict string too large"
                                                                                        : "flat dict bytes too large"));
    }
    total += 9 + key.size() + len;
  }
  std::vector<std::byte> out(total);
  std::byte* p = store_le(out.data(), dict.size(), 4);
  for (const auto& [key, value] : dict) {
    p = store_le(p, key.size(), 4);
    p = store_bytes(p, key.data(), key.size());
    const auto put = [&p](FlatTypeId type, const void* data, std::size_t len) {
      p = store_le(p, static_cast<std::uint8_t>(type), 1);
      p = store_le(p, len, 4);
      p = store_bytes(p, data, len);
    };
    std::visit(varnok_framework::Overloaded{
                   [&](std::int64_t v) {
                     std::byte le[8];
                     store_le(le, static_cast<std::uint64_t>(v), 8);
                     put(FlatTypeId::Int64, le, 8);
                   },
                   [&](double v) {
                     std::byte le[8];
                     store_le(le, std::bit_cast<std::uint64_t>(v), 8);
                     put(FlatTypeId::Float64, le, 8);
                   },
                   [&](bool v) {
                     const std::byte b{v ? std::uint8_t{1} : std::uint8_t{0}};
                     put(FlatTypeId::Bool, &b, 1);
                   },
                   [&](const std::string& v) { put(FlatTypeId::Str, v.data(), v.size()); },
                   [&](const FlatBytes& v) { put(FlatTypeId::Bytes, v.data(), v.size()); },
               },
               value);
  }
  return out;
}

std::expected<FlatDict, KvError> decode_flat_dict_bytes(std::span<const std::byte> bytes) {
  auto entries = memholder::kvclient_encode::flat_kv_decode_borrowed(bytes);
  if (!entries) return std::unexpected(invalid_argument("flat dict decode failed: " + entries.error()));
  FlatDict dict;
  for (const auto& entry : *entries) {
    FlatValue value = std::visit(varnok_framework::Overloaded{
                                     [](std::string_view s) -> FlatValue { return std::string(s); },
                                     [&](FlatBytesRange r) -> FlatValue {
                                       const auto part = bytes.subspan(r.offset, r.len);
                                       return FlatBytes(part.begin(), part.end());
                                     },
                                     [](auto v) -> FlatValue { return v; },
                                 },
                                 entry.value);
    dict.insert_or_assign(std::string(entry.key), std::move(value));
  }
  return dict;
}

std::expected<std::optional<FlatBytesRange>, KvError> find_flat_dict_bytes_field_range(
    std::span<const std::byte> bytes, std::string_view field) {
  Parser parser(bytes);
  auto count = parser.count();
  if (!count) return std::unexpected(invalid_argument(message(count.error(), Voice::Lookup)));
  std::optional<FlatBytesRange> found;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto entry = parser.next();
    if (!entry) return std::unexpected(invalid_argument(message(entry.error(), Voice::Lookup)));
    if (entry->key != field) continue;
    found = entry->type == FlatTypeId::Bytes ? std::optional(FlatBytesRange{entry->offset, entry->len}) : std::nullopt;
  }
  if (auto fault = parser.finish()) return std::unexpected(invalid_argument(message(*fault, Voice::Lookup)));
  return found;
}

}  // namespace user_api::codec_flat_dict

}  // namespace varnok_kv
