// Text names of described enums for the text formats (JSON details, YAML configuration): the
// enumerator name in snake_case, e.g. TransferWithRpc <-> "transfer_with_rpc", Grpc <-> "grpc".
// The debug form keeps the enumerator name itself (the codec's printer).
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

namespace varnok_davad_contract {

template <class E>
concept DescribedEnum = std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value;

// "TransferWithRpc" -> "transfer_with_rpc".
inline std::string snake_case(std::string_view camel) {
  std::string out;
  out.reserve(camel.size() + 4);
  for (std::size_t i = 0; i < camel.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(camel[i]);
    if (std::isupper(c)) {
      if (i != 0) out += '_';
      out += static_cast<char>(std::tolower(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The snake_case name of `value`; empty for a value that names no enumerator.
template <DescribedEnum E>
std::string enum_snake_name(E value) {
  std::string out;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (out.empty() && d.value == value) out = snake_case(d.name);
  });
  return out;
}

// The enumerator whose snake_case name is exactly `text` (letter case included).
template <DescribedEnum E>
std::optional<E> enum_from_snake_name(std::string_view text) {
  std::optional<E> out;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (!out && snake_case(d.name) == text) out = d.value;
  });
  return out;
}

// The accepted names for messages: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <DescribedEnum E>
std::string enum_snake_names_text() {
  using List = boost::describe::describe_enumerators<E>;
  constexpr std::size_t count = boost::mp11::mp_size<List>::value;
  std::string out = count > 2 ? "one of " : "";
  std::size_t i = 0;
  boost::mp11::mp_for_each<List>([&](auto d) {
    if (i != 0) out += count == 2 ? " or " : ", ";
    out += '`';
    out += snake_case(d.name);
    out += '`';
    ++i;
  });
  return out;
}

}  // namespace varnok_davad_contract
