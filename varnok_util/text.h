// Small text helpers shared by the utilities: trimming, ASCII case, UTF-8 validation and lossy
// conversion, quoting, the debug form of a duration.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace varnok_util {

// Removes leading and trailing ASCII white space.
std::string_view trim(std::string_view s);
std::string ascii_lower(std::string_view s);
// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);
// `bytes` as UTF-8 text; every byte that does not start a valid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends `text` in double quotes, with quotes, backslashes and control characters escaped
// (\n, \r, \t, \u{..}), so that it stays on one line.
void append_quoted(std::string& out, std::string_view text);
// Debug form of a duration: "10s", "500ms", "1.5s".
std::string debug_duration(std::chrono::nanoseconds d);

}  // namespace varnok_util
