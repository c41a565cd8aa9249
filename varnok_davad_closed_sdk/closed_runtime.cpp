#include "varnok_davad_closed_sdk/closed_runtime.h"

#include <fmt/format.h>

#include "varnok_davad_contract/transfer_engine.h"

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

namespace {
constexpr std::string_view kStillHasLive = "still has live";
}  // namespace

ClosedRuntimeError live_dependents_refusal(ClosedRuntimeHandleKind kind, std::uint64_t raw,
                                           std::string_view dependants) {
  return error::Internal{fmt::format("{} handle {} {} {} dependents", handle_kind_name(kind), raw, kStillHasLive,
                                     dependants)};
}

ClosedRuntimeRefusal refusal_of(const ClosedRuntimeError& error) {
  // The engine's code may come wrapped in the display text of its submit failure.
  const auto* engine = std::get_if<error::TransferEngine>(&error);
  if (engine != nullptr && engine->detail.find(transfer_engine::surface::kDirectFastPathNotReadyCode) !=
                               std::string::npos) {
    return ClosedRuntimeRefusal::DirectFastPathNotReady;
  }
  const auto* internal = std::get_if<error::Internal>(&error);
  if (internal != nullptr && internal->detail.find(kStillHasLive) != std::string::npos) {
    return ClosedRuntimeRefusal::LiveDependents;
  }
  return ClosedRuntimeRefusal::None;
}

}  // namespace varnok_davad_contract::closed_runtime
