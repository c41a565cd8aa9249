// IoError: a failed file-system or system call, with its error kind and display text.
#pragma once

#include <fmt/core.h>

#include <string>
#include <system_error>

namespace varnok_util {

struct IoError {
  std::error_code code;  // the kind: a system errno, or a generic std::errc
  std::string message;   // the display text

  static IoError from_errno(int err, std::string message) {
    return IoError{std::error_code(err, std::system_category()), std::move(message)};
  }
  static IoError of(std::errc kind, std::string message) {
    return IoError{std::make_error_code(kind), std::move(message)};
  }
  bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }
};

}  // namespace varnok_util

template <>
struct fmt::formatter<varnok_util::IoError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const varnok_util::IoError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
