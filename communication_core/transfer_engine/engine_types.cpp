#include "communication_core/transfer_engine/engine_types.h"

#include <limits>

#include <fmt/format.h>

#include "varnok_davad_contract/codec.h"
#include "varnok_framework/text.h"

namespace communication_core::transfer_engine {

std::string_view debug_name(TransferEngineType kind) noexcept {
  switch (kind) {
    case TransferEngineType::Classic: return "Classic";
    case TransferEngineType::Nixl: return "Nixl";
    case TransferEngineType::Xelt: return "Xelt";
    case TransferEngineType::P2p: return "P2p";
  }
  return "Unknown";
}

std::string_view debug_name(ProtocolType protocol) noexcept {
  return protocol == ProtocolType::Tcp ? "Tcp" : "Rdma";
}

std::string_view debug_name(TransferBackendActivationMode mode) noexcept {
  switch (mode) {
    case TransferBackendActivationMode::RdmaControl: return "RdmaControl";
    case TransferBackendActivationMode::TcpTestBypassRdmaControl: return "TcpTestBypassRdmaControl";
    case TransferBackendActivationMode::TestForceEnableBypassRdmaControl: return "TestForceEnableBypassRdmaControl";
  }
  return "Unknown";
}

std::size_t TransferPeerVersionHash::operator()(const TransferPeerVersion& v) const noexcept {
  std::size_t h = std::hash<std::string>{}(v.peer_id());
  h ^= std::hash<std::int64_t>{}(v.peer_start_time()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint64_t>{}(v.peer_backend_epoch) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::string debug_string(const TransferPeerVersion& version) {
  std::string id;
  varnok_framework::append_quoted(id, version.peer_id());
  return fmt::format("TransferPeerVersion {{ peer_gen: PeerGen {{ peer_id: {}, node_start_time: {} }}, "
                     "peer_backend_epoch: {} }}",
                     id, version.peer_start_time(), version.peer_backend_epoch);
}

std::string debug_list(const std::vector<TransferPeerVersion>& versions) {
  std::string out = "[";
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_string(versions[i]);
  }
  out += ']';
  return out;
}

std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(";
  varnok_framework::append_quoted(out, *text);
  out += ')';
  return out;
}

bool LocalSegmentBinding::contains(std::uint64_t start, std::uint64_t len) const noexcept {
  if (start < addr) return false;
  const std::uint64_t offset = start - addr;
  return offset <= size && len <= size - offset;
}

std::uint64_t saturating_micros(std::chrono::nanoseconds d) noexcept {
  if (d.count() <= 0) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return static_cast<std::uint64_t>(std::min<std::int64_t>(us, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace communication_core::transfer_engine
