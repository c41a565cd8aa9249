// Locating the first invalid UTF-8 sequence in raw bytes (etcd keys and values are bytes), and
// reading raw bytes as text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace communication_core::transfer {

struct Utf8Fault {
  size_t offset = 0;  // where the invalid sequence starts
  size_t length = 0;  // bytes of it that were read before it failed (at least 1)
};

// None when `bytes` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<Utf8Fault> first_invalid_utf8(std::string_view bytes);
// The bytes as text, each invalid sequence (the bytes read before it failed) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace communication_core::transfer
