// Argument handling of the interpreter entries: matching positional and keyword arguments to
// parameter names, and converting each to its native type. Every failure raises at once: a
// TypeError in the interpreter's usual wording for a call that does not match the parameters,
// and for a value that does not convert a TypeError (or OverflowError, for an integer out of its
// range) whose text begins "argument '<name>': ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "varnok_native/py/ref.h"

namespace varnok_native::py {

// Fills `out[i]` with the (borrowed) argument of parameter `names[i]`, nullptr when absent; the
// first `required` parameters must be given. `fn` names the entry in messages ("KvClient.put").
bool parse_args(std::string_view fn, std::span<const char* const> names, std::size_t required,
                PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

// Re-raises the pending exception with "argument '<name>': " before its text (same type).
void prefix_pending_error(const char* name);

// A `str` (or subclass) as UTF-8.
std::optional<std::string> str_arg(PyObject* value, const char* name);
// Exactly a `bool`.
std::optional<bool> bool_arg(PyObject* value, const char* name);
// A sequence of integers 0 to 255 (bytes, bytearray, a list of ints, ...); a `str` is refused.
std::optional<std::vector<std::byte>> byte_vec_arg(PyObject* value, const char* name);
// The caller's sequence (not a `str`): its items as a new tuple or list reference.
Ref sequence_arg(PyObject* value, const char* name);

namespace detail {
// The value through the index protocol as a 128-bit integer, with the interpreter's errors.
std::optional<__int128> index_value(PyObject* value);
void raise_overflow(const char* name, std::string_view type_name);
}  // namespace detail

// An integer (or an object with __index__) within Int's range.
template <class Int>
std::optional<Int> int_arg(PyObject* value, const char* name) {
  static_assert(std::is_integral_v<Int> && sizeof(Int) <= 8);
  auto wide = detail::index_value(value);
  if (!wide) {
    prefix_pending_error(name);
    return std::nullopt;
  }
  if (*wide < static_cast<__int128>(std::numeric_limits<Int>::min()) ||
      *wide > static_cast<__int128>(std::numeric_limits<Int>::max())) {
    detail::raise_overflow(name, std::is_signed_v<Int> ? "signed integer" : "unsigned integer");
    return std::nullopt;
  }
  return static_cast<Int>(*wide);
}

}  // namespace varnok_native::py
