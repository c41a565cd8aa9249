// Errors of the range allocator: a numeric code with a fixed name, and a message.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace varnok_util {

enum class AllocErrorCode : int32_t {
  Success = 0,
  OutOfMemory = 1,
  InvalidSize = 2,
  InvalidPointer = 3,
  DoubleFree = 4,
  InvalidAddress = 5,
  NewException = 6,
  DeallocationException = 7,
  DeallocationUnknownException = 8,
  AllocationFailed = 9,
  AllocationException = 10,
  AllocationUnknownException = 11,
  SizeNotAligned = 12,
  InvalidCode = 13,
};

// The code's name; any value not listed is "InvalidCode".
std::string_view alloc_error_code_name(AllocErrorCode code);

struct AllocError {
  AllocErrorCode code;
  std::string message;
  bool operator==(const AllocError&) const = default;
};

}  // namespace varnok_util

template <>
struct fmt::formatter<varnok_util::AllocErrorCode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(varnok_util::AllocErrorCode code, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(varnok_util::alloc_error_code_name(code), ctx);
  }
};

// "AllocError(OutOfMemory): Out of memory"
template <>
struct fmt::formatter<varnok_util::AllocError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const varnok_util::AllocError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "AllocError({}): {}",
                          varnok_util::alloc_error_code_name(e.code), e.message);
  }
};
