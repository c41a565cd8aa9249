// Panic: the exception that reports a broken invariant or misuse of an interface. It unwinds the
// task that raises it and is caught at the task boundary, where the join handle reports it as a
// join error carrying the message. It never crosses a C or Python boundary.
#pragma once

#include <exception>
#include <string>

namespace varnok_framework {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void panic(std::string message);

}  // namespace varnok_framework
