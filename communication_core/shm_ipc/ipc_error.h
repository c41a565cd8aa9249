// Errors of the same-host shared-memory IPC layer: a kind callers can branch on and a detail text.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace varnok_shm_ipc {

enum class IpcErrorKind : std::uint8_t {
  InvalidArgument,
  Io,
  PermissionDenied,
  DoesNotExist,
  IncompatibleService,
  Corrupted,
  ExceedsMaxSupportedPublishers,
  ExceedsMaxSupportedSubscribers,
  ExceedsMaxSupportedNotifiers,
  ExceedsMaxSupportedListeners,
  ExceedsMaxNodes,
  ExceedsMaxLoans,
  OutOfSamples,
  LoanTooLarge,
};

std::string_view error_kind_name(IpcErrorKind kind);

struct IpcError {
  IpcErrorKind kind;
  std::string detail;

  // A failed system call: the kind follows errno (EACCES/EPERM -> PermissionDenied, ENOENT ->
  // DoesNotExist, otherwise Io); the detail names the operation, the path and the system text.
  static IpcError from_errno(int err, std::string_view what, std::string_view path);
};

template <class T>
using IpcResult = std::expected<T, IpcError>;

}  // namespace varnok_shm_ipc

template <>
struct fmt::formatter<varnok_shm_ipc::IpcError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const varnok_shm_ipc::IpcError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}: {}", varnok_shm_ipc::error_kind_name(e.kind), e.detail);
  }
};
