// The value format of the KV store: a flat dictionary of named, typed fields in one contiguous
// little-endian buffer with no header, magic or version:
//
//   u32 entry count, then per entry: u32 key length, the key (UTF-8, may be empty), u8 type id,
//   u32 value length, the value bytes.
//
// Nothing follows the last entry. Type ids: 1 int64 (8 bytes), 3 float64 (8 bytes, the IEEE bit
// pattern), 4 string (UTF-8), 5 bytes, 7 bool (1 byte, non-zero is true); every other id is refused.
//
// This header has the typed form (an ordered map of owned values) with its encoder and decoder, and
// the lookup of one bytes field without decoding the rest. The zero-copy decoders and the writer of
// values handed in as field pointers are in kvclient_encode.h. Every operation is pure: it works on
// the buffer it is given, never reads past it, and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::user_api::flat_dict {

enum class FlatTypeId : std::uint8_t { Int64 = 1, Float64 = 3, Str = 4, Bytes = 5, Bool = 7 };

using FlatBytes = std::vector<std::byte>;
// Int64, Float64, Bool, Str, Bytes.
using FlatValue = std::variant<std::int64_t, double, bool, std::string, FlatBytes>;
// Keys in plain byte order ("B" before "a"), which is how std::string compares.
using FlatDict = std::map<std::string, FlatValue>;

// Where a bytes value lies inside an encoded buffer, counted from the buffer's first byte.
struct FlatBytesRange {
  std::size_t offset = 0;
  std::size_t len = 0;
  bool operator==(const FlatBytesRange&) const = default;
};

}  // namespace varnok_kv::user_api::flat_dict

namespace varnok_kv::user_api::codec_flat_dict {

using flat_dict::FlatBytesRange;
using flat_dict::FlatDict;

// The entries in key order. Fails (ApiError::InvalidArgument) when the entry count, a key, a
// string or a bytes value does not fit in 32 bits; the total is not limited.
std::expected<std::vector<std::byte>, KvError> encode_flat_dict_bytes(const FlatDict& dict);

// Every value is copied out; of two entries with one key the later wins. Fails
// (ApiError::InvalidArgument) with "flat dict decode failed: " and the parser's message.
std::expected<FlatDict, KvError> decode_flat_dict_bytes(std::span<const std::byte> bytes);

// Validates the whole value and answers where the bytes value of `field` lies: the last entry with
// that key decides, and nothing is answered when it is not of type bytes or no key matches. Fails
// (ApiError::InvalidArgument) with the parser's message behind "flat dict ".
std::expected<std::optional<FlatBytesRange>, KvError> find_flat_dict_bytes_field_range(
    std::span<const std::byte> bytes, std::string_view field);

}  // namespace varnok_kv::user_api::codec_flat_dict
