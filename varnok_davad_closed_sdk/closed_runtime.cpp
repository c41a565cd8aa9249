#include "varnok_davad_closed_sdk/closed_runtime.h"

namespace varnok_davad_contract::closed_runtime {

std::string_view handle_kind_name(ClosedRuntimeHandleKind kind) noexcept {
  switch (kind) {
    case ClosedRuntimeHandleKind::ClusterManager: return "ClusterManager";
    case ClosedRuntimeHandleKind::P2pModule: return "P2pModule";
    case ClosedRuntimeHandleKind::ClientTransferEngineCore: return "ClientTransferEngineCore";
    case ClosedRuntimeHandleKind::ClusterEventStream: return "ClusterEventStream";
    case ClosedRuntimeHandleKind::ClusterRdmaResolvedConfigStream: return "ClusterRdmaResolvedConfigStream";
  }
  return "Unknown";
}

bool is_live_dependents_refusal(const ClosedRuntimeError& error) {
  const auto* internal = std::get_if<error::Internal>(&error);
  return internal != nullptr && internal->detail.find("still has live") != std::string::npos;
}

}  // namespace varnok_davad_contract::closed_runtime
