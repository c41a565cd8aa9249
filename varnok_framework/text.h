// The one place for text checks and text forms: trimming and ASCII case, masking URL credentials, strict UTF-8 validation
// with the description of the first fault, the lossy UTF-8 form, and the quoted form that logs and
// debug prints use.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnok_framework {

// Removes leading and trailing ASCII white space.
std::string_view trim(std::string_view s);
// Removes leading and trailing Unicode white space (the White_Space property: ASCII white space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode(std::string_view s);
std::string ascii_lower(std::string_view s);
// The URL with the user information of its authority replaced by "***", for logs and messages:
// "http://user:pw@host:4000/v1" -> "http://***@host:4000/v1". Without "://" the authority starts
// at the beginning ("user:pw@host" -> "***@host"). Text without user information is unchanged.
std::string mask_url_userinfo(std::string_view url);

// Where a text stops being UTF-8: the valid prefix, and how many bytes form the invalid sequence
// (none when the text ends inside a sequence that could still be completed).
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
  bool operator==(const Utf8Fault&) const = default;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<Utf8Fault> first_invalid_utf8(std::string_view bytes) noexcept;
bool is_valid_utf8(std::string_view bytes) noexcept;
// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string utf8_fault_text(const Utf8Fault& fault);
// The fault text of a text that is not UTF-8; "valid utf-8" for one that is.
std::string utf8_error_text(std::string_view bytes);
// The text with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the text in double quotes with \" \\ \n \r \t escaped and every other control byte
// (below 0x20, and 0x7F) as \u{..}, so that one value always stays on one line.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Debug form of a duration: "10s", "500ms", "1.5s".
std::string debug_duration(std::chrono::nanoseconds d);

}  // namespace varnok_framework
