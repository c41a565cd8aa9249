// Small text helpers shared by the utilities: trimming, ASCII case, UTF-8 validation.
#pragma once

#include <string>
#include <string_view>

namespace varnok_util {

// Removes leading and trailing ASCII white space.
std::string_view trim(std::string_view s);
std::string ascii_lower(std::string_view s);
// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace varnok_util
