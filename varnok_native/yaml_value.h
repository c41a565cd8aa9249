// Python data (what loading a configuration gives: dicts, lists, strings, numbers, booleans, None)
// as a YAML value, and that value as YAML text, so that a configuration given as a dict reads
// exactly as the same content written to a YAML file.
//
// Conversion, first match wins: None -> null; a bool (or NumPy bool) -> boolean; an integer (or
// __index__) within signed 64 bits -> integer (unsigned form when not negative); anything with
// __float__ or __index__ -> float (every NaN the one canonical NaN); a str -> string (lone
// surrogates replaced by U+FFFD); a list -> sequence; a dict -> mapping keyed by str() of the keys,
// sorted by key text, a later entry winning over an earlier one with the same text; anything else
// -> the text "Py(0x<address>)". Nesting is bounded and a container that contains itself is
// refused, both with ValueError; so is a dict that changes while it is walked.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "varnok_native/py/error.h"

namespace varnok_native {

struct YamlValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Sequence = std::vector<YamlValue>;
  using Mapping = std::vector<std::pair<std::string, YamlValue>>;  // in key order
  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Sequence, Mapping> value;

  bool operator==(const YamlValue&) const = default;
};

// The deepest nesting of lists and dicts the conversion accepts.
inline constexpr std::size_t kMaxYamlDepth = 128;

// The caller holds the interpreter lock; the error is the Python error that stopped it.
std::expected<YamlValue, py::PyError> pyany_to_yaml_value(PyObject* object);

// One YAML document; strings are always quoted, so that they read back as strings.
std::string to_yaml_text(const YamlValue& value);

}  // namespace varnok_native
