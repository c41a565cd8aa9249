// FabricLibError: the one error type of the RDMA fabric library, with the display texts its
// users and logs rely on. Every fallible operation of the library returns it inside a
// std::expected; callbacks handed to the library return an error text instead.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "varnok_framework/display.h"

namespace fabric_lib {

// A libfabric call that failed: its name and its (negative) return code.
struct LibfabricError {
  std::string_view context;
  int32_t code;
};
// A libibverbs call that failed: its name and the errno value (or the call's result).
struct VerbsError {
  std::string_view context;
  int32_t code;
};
struct CudaDriverError {
  std::string_view detail;
};
struct CudartError {
  std::string_view detail;
};

class FabricLibError {
 public:
  struct Libfabric { LibfabricError error; };
  struct Domain { std::string text; };
  struct Verbs { VerbsError error; };
  struct VerbsCompletionError { std::string text; };
  struct CompletionError { std::string text; };
  struct CudaDriver { CudaDriverError error; };
  struct Cudart { CudartError error; };
  struct Errno { int32_t code; };
  struct Custom { std::string text; };
  using Kind = std::variant<Libfabric, Domain, Verbs, VerbsCompletionError, CompletionError, CudaDriver,
                            Cudart, Errno, Custom>;

  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  FabricLibError(K&& kind) : kind_(std::forward<K>(kind)) {}  // NOLINT: every kind converts

  static FabricLibError libfabric(std::string_view context, int32_t code) { return Libfabric{{context, code}}; }
  static FabricLibError domain(std::string text) { return Domain{std::move(text)}; }
  static FabricLibError verbs(std::string_view context, int32_t code) { return Verbs{{context, code}}; }
  static FabricLibError verbs_completion(std::string text) { return VerbsCompletionError{std::move(text)}; }
  static FabricLibError completion(std::string text) { return CompletionError{std::move(text)}; }
  static FabricLibError cudart(std::string_view detail) { return Cudart{{detail}}; }
  static FabricLibError errno_value(int32_t code) { return Errno{code}; }
  static FabricLibError custom(std::string_view text) { return Custom{std::string(text)}; }

  const Kind& kind() const noexcept { return kind_; }
  template <class K>
  const K* as() const noexcept {
    return std::get_if<K>(&kind_);
  }

  std::string to_string() const;
  // The structured debug form: the kind's name and its value in parentheses.
  std::string debug_string() const;

 private:
  Kind kind_;
};

template <class T>
using FabricResult = std::expected<T, FabricLibError>;

// "-12 ENOMEM (<description>)"; a number without a name shows as "-N"; 4096 and above as
// "Invalid errno 0x..".
std::string errno_text(int32_t code);
// The text `s` in double quotes with escapes, as debug forms show texts.
std::string quoted(std::string_view s);

// Fixed texts shared across the library.
inline constexpr std::string_view kCudaDisabled = "cuda support is disabled in host-only fabric-lib build";
inline constexpr std::string_view kWorkerDown = "Worker is down";
inline constexpr std::string_view kInvalidMemoryRegion = "Invalid memory region";
inline constexpr std::string_view kWorkerNotFound = "Worker not found";
inline constexpr std::string_view kLocalMrNotFound = "Local MR not found";
inline constexpr std::string_view kPeerGroupNotFound = "Peer group not found";

}  // namespace fabric_lib

template <>
struct fmt::formatter<fabric_lib::FabricLibError> : varnok_framework::DisplayFormatter {
  auto format(const fabric_lib::FabricLibError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.to_string());
  }
};
