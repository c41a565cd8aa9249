// Shared check of the fuzz targets: a strict decode that succeeds must give back exactly the bytes
// it consumed when encoded again (the encoding is canonical), and must print without failing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <span>

#include "varnok_davad_contract/codec.h"

namespace varnok_fuzz {

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// Decodes `input` as T both as a whole buffer and as a prefix; every value decoded re-encodes to
// the bytes it came from.
template <class T>
void check_canonical(std::span<const std::byte> input) {
  namespace codec = varnok_davad_contract::codec;
  if (auto whole = codec::decode<T>(input)) {
    const auto again = codec::encode(*whole);
    require(std::equal(again.begin(), again.end(), input.begin(), input.end()), "whole re-encoding differs");
    require(codec::encoded_size(*whole) == input.size(), "encoded_size differs");
    (void)codec::debug_string(*whole);
  }
  if (auto prefix = codec::decode_prefix<T>(input)) {
    const auto again = codec::encode(prefix->value);
    require(again.size() == prefix->consumed, "prefix length differs");
    require(std::equal(again.begin(), again.end(), input.begin()), "prefix re-encoding differs");
  }
}

}  // namespace varnok_fuzz
