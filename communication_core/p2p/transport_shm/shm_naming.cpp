#include "communication_core/p2p/transport_shm/shm_naming.h"

#include "varnok_framework/text.h"

#include <fmt/format.h>

namespace communication_core::p2p::shm {

std::string_view shm_transport_error_kind_name(ShmTransportErrorKind kind) {
  switch (kind) {
    case ShmTransportErrorKind::TransportNotStarted: return "TransportNotStarted";
    case ShmTransportErrorKind::PeerNotReady: return "PeerNotReady";
    case ShmTransportErrorKind::Timeout: return "Timeout";
  }
  return "Unknown";
}

std::expected<varnok_shm_ipc::ServiceName, varnok_shm_ipc::IpcError> service_name_data(
    std::string_view cluster, std::string_view member) {
  return varnok_shm_ipc::ServiceName::create(fmt::format("varnok_p2p_v5/{}/data/{}", cluster, member));
}

std::expected<varnok_shm_ipc::ServiceName, varnok_shm_ipc::IpcError> service_name_event(
    std::string_view cluster, std::string_view member) {
  return varnok_shm_ipc::ServiceName::create(fmt::format("varnok_p2p_v5/{}/event/{}", cluster, member));
}

std::expected<varnok_shm_ipc::Config, std::string> shm_config_for_shared_mem_dir(std::string_view dir) {
  if (varnok_framework::trim(dir).empty()) return std::unexpected(std::string("shared_mem_dir is empty"));
  std::string root(dir);
  if (!root.ends_with('/')) root.push_back('/');
  auto config = varnok_shm_ipc::Config::with_root(root);
  if (!config) return std::unexpected(fmt::format("invalid shm root_path: {}", config.error()));
  return std::move(*config);
}

}  // namespace communication_core::p2p::shm
