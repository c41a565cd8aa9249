#include "varnok_davad_contract/codec.h"

#include <charconv>

#include <fmt/format.h>

#include "varnok_framework/panic.h"

namespace varnok_davad_contract::codec {

std::string_view decode_error_kind_name(DecodeError::Kind kind) noexcept {
  switch (kind) {
    case DecodeError::Kind::Truncated: return "Truncated";
    case DecodeError::Kind::TrailingBytes: return "TrailingBytes";
    case DecodeError::Kind::BadBool: return "BadBool";
    case DecodeError::Kind::BadOptionTag: return "BadOptionTag";
    case DecodeError::Kind::BadEnumIndex: return "BadEnumIndex";
    case DecodeError::Kind::BadUtf8: return "BadUtf8";
    case DecodeError::Kind::LengthTooLarge: return "LengthTooLarge";
    case DecodeError::Kind::UnorderedMapKeys: return "UnorderedMapKeys";
  }
  return "Unknown";
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // ASCII runs, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;       // no overlong forms
      if (c == 0xED) hi = 0x9F;       // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;       // no overlong forms
      if (c == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_byte_string(std::string& out, std::span<const std::byte> bytes) {
  out += "b\"";
  for (const std::byte b : bytes) {
    const auto c = static_cast<unsigned char>(b);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
  out += '"';
}

void Writer::overflow() {
  varnok_framework::panic("compact binary encoder wrote more bytes than its size said");
}

namespace detail {

void append_unsigned(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_signed(std::string& out, std::int64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_float(std::string& out, double value) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_float(std::string& out, float value) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void panic_size_mismatch() {
  varnok_framework::panic("compact binary encoder wrote fewer bytes than its size said");
}

void panic_unnamed_enum_value(std::int64_t value) {
  varnok_framework::panic(fmt::format("encoding an enum value that names no enumerator: {}", value));
}

}  // namespace detail
}  // namespace varnok_davad_contract::codec
