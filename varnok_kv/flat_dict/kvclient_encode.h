// The zero-copy side of the flat-dictionary value format (flat_dict.h): decoders that read a value
// in place (segment memory, a fetched buffer) and the length calculation and writer for values
// handed in as separate field pointers, which lay a value out straight in its destination.
//
// The decoders return bare message texts; their callers choose the error kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varnok_kv/flat_dict/flat_dict.h"

namespace varnok_kv::memholder::kvclient_encode {

using user_api::flat_dict::FlatBytesRange;

// Bool, Int64, Float64, Str (owned copy), Bytes (a range inside the decoded buffer).
using FlatKvValueRange = std::variant<bool, std::int64_t, double, std::string, FlatBytesRange>;
// As FlatKvValueRange, with the string viewing the decoded buffer.
using FlatKvBorrowedValue = std::variant<bool, std::int64_t, double, std::string_view, FlatBytesRange>;

// Views into the decoded buffer: must not outlive it.
struct FlatKvBorrowedEntry {
  std::string_view key;
  FlatKvBorrowedValue value;
  bool operator==(const FlatKvBorrowedEntry&) const = default;
};

// The reference parser: every entry in buffer order (equal keys are all returned), copying nothing.
std::expected<std::vector<FlatKvBorrowedEntry>, std::string> flat_kv_decode_borrowed(std::span<const std::byte> bytes);
// The borrowed decoder with keys and strings copied out; bytes values stay ranges.
std::expected<std::vector<std::pair<std::string, FlatKvValueRange>>, std::string> flat_kv_decode_ranges(
    std::span<const std::byte> bytes);

// One field of a value handed in as pointers. `value` is the scalar's raw bits for ids 1, 3 and 7
// (its first value_len bytes in little-endian order are the value bytes) and the address of the
// value bytes for ids 4 and 5. The memory behind the addresses must live until the write ends.
struct FlatDictFieldPtr {
  const std::byte* key = nullptr;
  std::uint64_t value = 0;
  std::uint32_t key_len = 0;
  std::uint32_t value_len = 0;
  std::uint8_t type_id = 0;
};

// The exact encoded length of the fields, which must be below 4 GiB; ApiError::Unknown on an unknown
// type id, a scalar of the wrong length or a total that does not fit. Keys and strings are not
// checked for UTF-8.
std::expected<std::uint64_t, KvError> calc_flat_dict_encoded_len(std::span<const FlatDictFieldPtr> fields);

// Lays the fields out in `out` in the records' order (no sorting, no merging of equal keys). `out`
// must be exactly as long as calc_flat_dict_encoded_len says; the fields' errors are its errors.
// A buffer of another length is misuse and panics.
std::expected<void, KvError> write_flat_dict_field_ptrs(std::span<const FlatDictFieldPtr> fields,
                                                         std::span<std::byte> out);

}  // namespace varnok_kv::memholder::kvclient_encode
