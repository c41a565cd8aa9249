// Base for fmt formatters of types with a display text: accepts only "{}" and writes the text.
//   template <> struct fmt::formatter<MyError> : varnok_framework::DisplayFormatter {
//     auto format(const MyError& e, fmt::format_context& ctx) const {
//       return fmt::format_to(ctx.out(), "...", ...);
//     }
//   };
#pragma once

#include <fmt/core.h>

namespace varnok_framework {

struct DisplayFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
};

}  // namespace varnok_framework
