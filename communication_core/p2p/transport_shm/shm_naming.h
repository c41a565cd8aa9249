// Naming, configuration and the error type of the shared-memory transport: every member owns a
// data and an event service named "varnok_p2p_v5/{cluster}/data|event/{member}" under the IPC
// root taken from its "local_ipc_root".
#pragma once

#include "communication_core/shm_ipc/config.h"

#include <fmt/core.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace communication_core::p2p::shm {

enum class ShmTransportErrorKind : std::uint8_t { TransportNotStarted = 0, PeerNotReady = 1, Timeout = 2 };

std::string_view shm_transport_error_kind_name(ShmTransportErrorKind kind);

struct ShmTransportError {
  std::string detail;
  ShmTransportErrorKind kind;
};

std::expected<varnok_shm_ipc::ServiceName, varnok_shm_ipc::IpcError> service_name_data(
    std::string_view cluster, std::string_view member);
std::expected<varnok_shm_ipc::ServiceName, varnok_shm_ipc::IpcError> service_name_event(
    std::string_view cluster, std::string_view member);

// The IPC configuration rooted at the member's shared-memory directory ("/" appended if missing).
std::expected<varnok_shm_ipc::Config, std::string> shm_config_for_shared_mem_dir(std::string_view dir);

}  // namespace communication_core::p2p::shm

template <>
struct fmt::formatter<communication_core::p2p::shm::ShmTransportError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const communication_core::p2p::shm::ShmTransportError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "ShmTransportError(kind={}, detail={})",
                          communication_core::p2p::shm::shm_transport_error_kind_name(e.kind), e.detail);
  }
};
