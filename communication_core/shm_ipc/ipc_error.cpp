#include "communication_core/shm_ipc/ipc_error.h"

#include <cerrno>
#include <cstring>

namespace varnok_shm_ipc {

std::string_view error_kind_name(IpcErrorKind kind) {
  switch (kind) {
    case IpcErrorKind::InvalidArgument: return "InvalidArgument";
    case IpcErrorKind::Io: return "Io";
    case IpcErrorKind::PermissionDenied: return "PermissionDenied";
    case IpcErrorKind::DoesNotExist: return "DoesNotExist";
    case IpcErrorKind::IncompatibleService: return "IncompatibleService";
    case IpcErrorKind::Corrupted: return "Corrupted";
    case IpcErrorKind::ExceedsMaxSupportedPublishers: return "ExceedsMaxSupportedPublishers";
    case IpcErrorKind::ExceedsMaxSupportedSubscribers: return "ExceedsMaxSupportedSubscribers";
    case IpcErrorKind::ExceedsMaxSupportedNotifiers: return "ExceedsMaxSupportedNotifiers";
    case IpcErrorKind::ExceedsMaxSupportedListeners: return "ExceedsMaxSupportedListeners";
    case IpcErrorKind::ExceedsMaxNodes: return "ExceedsMaxNodes";
    case IpcErrorKind::ExceedsMaxLoans: return "ExceedsMaxLoans";
    case IpcErrorKind::OutOfSamples: return "OutOfSamples";
    case IpcErrorKind::LoanTooLarge: return "LoanTooLarge";
  }
  return "Unknown";
}

IpcError IpcError::from_errno(int err, std::string_view what, std::string_view path) {
  IpcErrorKind kind = IpcErrorKind::Io;
  if (err == EACCES || err == EPERM) kind = IpcErrorKind::PermissionDenied;
  if (err == ENOENT) kind = IpcErrorKind::DoesNotExist;
  return IpcError{kind, fmt::format("{} {}: {}", what, path, std::strerror(err))};
}

}  // namespace varnok_shm_ipc
