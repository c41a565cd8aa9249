// Fuzz target: the flat-dictionary value decoders and the bytes-field lookup over any buffer. The
// four readers accept and refuse the same buffers (the decoders with one message); an accepted
// buffer written back from its entries as field pointers has its length and its entries, the lookup
// agrees with the last entry of each key, and the typed form re-encodes to a value that decodes to
// itself.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "varnok_framework/overloaded.h"
#include "varnok_kv/flat_dict/flat_dict.h"
#include "varnok_kv/flat_dict/kvclient_encode.h"

using namespace varnok_kv;
using namespace varnok_kv::memholder::kvclient_encode;
using namespace varnok_kv::user_api::codec_flat_dict;
using varnok_kv::user_api::flat_dict::FlatTypeId;
using varnok_fuzz::require;

namespace {

std::string detail_of(const KvError& e) {
  const auto* api = e.get_if<ApiError>();
  require(api != nullptr, "not an API error");
  const auto* invalid = api->get_if<ApiError::InvalidArgument>();
  require(invalid != nullptr, "not InvalidArgument");
  return invalid->detail;
}

// The entry as a field pointer into `buf`.
FlatDictFieldPtr pointer_of(std::span<const std::byte> buf, const FlatKvBorrowedEntry& e) {
  FlatDictFieldPtr f{reinterpret_cast<const std::byte*>(e.key.data()), 0, static_cast<std::uint32_t>(e.key.size()), 0,
                     0};
  std::visit(varnok_framework::Overloaded{
                 [&](bool v) { f = {f.key, v ? 1u : 0u, f.key_len, 1, static_cast<std::uint8_t>(FlatTypeId::Bool)}; },
                 [&](std::int64_t v) {
                   f = {f.key, static_cast<std::uint64_t>(v), f.key_len, 8, static_cast<std::uint8_t>(FlatTypeId::Int64)};
                 },
                 [&](double v) {
                   f = {f.key, std::bit_cast<std::uint64_t>(v), f.key_len, 8,
                        static_cast<std::uint8_t>(FlatTypeId::Float64)};
                 },
                 [&](std::string_view v) {
                   f = {f.key, reinterpret_cast<std::uintptr_t>(v.data()), f.key_len, static_cast<std::uint32_t>(v.size()),
                        static_cast<std::uint8_t>(FlatTypeId::Str)};
                 },
                 [&](FlatBytesRange r) {
                   f = {f.key, reinterpret_cast<std::uintptr_t>(buf.data() + r.offset), f.key_len,
                        static_cast<std::uint32_t>(r.len), static_cast<std::uint8_t>(FlatTypeId::Bytes)};
                 },
             },
             e.value);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> buf(reinterpret_cast<const std::byte*>(data), size);
  const auto borrowed = flat_kv_decode_borrowed(buf);
  const auto ranges = flat_kv_decode_ranges(buf);
  const auto typed = decode_flat_dict_bytes(buf);
  const auto lookup = find_flat_dict_bytes_field_range(buf, "k");

  require(borrowed.has_value() == ranges.has_value(), "range decoder disagrees");
  require(borrowed.has_value() == typed.has_value(), "typed decoder disagrees");
  require(borrowed.has_value() == lookup.has_value(), "field lookup disagrees");
  if (!borrowed) {
    require(ranges.error() == borrowed.error(), "range decoder message differs");
    require(detail_of(typed.error()) == "flat dict decode failed: " + borrowed.error(), "typed message differs");
    const std::string lookup_detail = detail_of(lookup.error());
    require(lookup_detail.starts_with("flat dict "), "lookup message prefix");
    return 0;
  }

  // Written back from its entries, the buffer comes out unchanged.
  std::vector<FlatDictFieldPtr> fields;
  for (const auto& entry : *borrowed) fields.push_back(pointer_of(buf, entry));
  const auto len = calc_flat_dict_encoded_len(fields);
  require(len.has_value() && *len == size, "length calculation differs from the buffer");
  std::vector<std::byte> again(size);
  require(write_flat_dict_field_ptrs(fields, again).has_value(), "field-pointer write failed");
  // Only a bool's byte may change (any non-zero byte reads as true and is written as 1).
  const auto reread = flat_kv_decode_borrowed(again);
  require(reread.has_value() && reread->size() == borrowed->size(), "field-pointer write does not decode");
  for (std::size_t i = 0; i < borrowed->size(); ++i) {
    const auto& [key, value] = (*borrowed)[i];
    const auto& other = (*reread)[i];
    require(key == other.key && value.index() == other.value.index(), "field-pointer write changed an entry");
    const auto* d = std::get_if<double>(&value);
    require(d ? std::bit_cast<std::uint64_t>(*d) == std::bit_cast<std::uint64_t>(std::get<double>(other.value))
              : value == other.value,
            "field-pointer write changed a value");
  }

  // The lookup answers from the last "k".
  std::optional<FlatBytesRange> expected;
  for (const auto& entry : *borrowed) {
    if (entry.key != "k") continue;
    const auto* r = std::get_if<FlatBytesRange>(&entry.value);
    expected = r ? std::optional(*r) : std::nullopt;
  }
  require(*lookup == expected, "field lookup answer differs");

  require(ranges->size() == borrowed->size(), "range decoder entry count");
  const auto encoded = encode_flat_dict_bytes(*typed);
  require(encoded.has_value(), "typed form does not encode");
  const auto redecoded = decode_flat_dict_bytes(*encoded);
  require(redecoded.has_value(), "typed encoding does not decode");
  const auto twice = encode_flat_dict_bytes(*redecoded);
  require(twice.has_value() && *twice == *encoded, "typed encoding not stable");
  return 0;
}
