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
