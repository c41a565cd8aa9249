#include "communication_core/transfer_engine/engine_error.h"

#include "communication_core/transfer_engine/engine_types.h"

#include <fmt/format.h>

#include "varnok_davad_contract/codec.h"
#include "varnok_framework/text.h"

namespace communication_core::transfer_engine {

namespace {
using Kind = TransferEngineError::Kind;

bool has_peer(Kind kind) { return kind <= Kind::TransferFailedForBlock; }
bool has_task(Kind kind) { return kind == Kind::GetTransferStatusFailed || kind == Kind::TransferFailedForBlock; }
bool has_detail(Kind kind) { return kind != Kind::TransferFailedForBlock; }

TransferEngineError make(Kind kind, std::optional<std::string> peer, std::string detail) {
  return TransferEngineError{kind, std::move(peer), 0, std::move(detail)};
}
}  // namespace

std::string_view kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::OpenPeerSegmentFailed: return "OpenPeerSegmentFailed";
    case Kind::AllocateBatchIdFailed: return "AllocateBatchIdFailed";
    case Kind::SubmitTransferFailed: return "SubmitTransferFailed";
    case Kind::GetTransferStatusFailed: return "GetTransferStatusFailed";
    case Kind::FreeBatchIdFailed: return "FreeBatchIdFailed";
    case Kind::TransferFailedForBlock: return "TransferFailedForBlock";
    case Kind::RegisterLocalSegmentFailed: return "RegisterLocalSegmentFailed";
    case Kind::UnregisterLocalSegmentFailed: return "UnregisterLocalSegmentFailed";
    case Kind::CreateEngineFailed: return "CreateEngineFailed";
    case Kind::BackendRestarting: return "BackendRestarting";
    case Kind::BackendStopped: return "BackendStopped";
    case Kind::BackendFatal: return "BackendFatal";
  }
  return "Unknown";
}

TransferEngineError TransferEngineError::open_peer_segment_failed(std::optional<std::string> peer, std::string detail) {
  return make(Kind::OpenPeerSegmentFailed, std::move(peer), std::move(detail));
}
TransferEngineError TransferEngineError::submit_transfer_failed(std::optional<std::string> peer, std::string detail) {
  return make(Kind::SubmitTransferFailed, std::move(peer), std::move(detail));
}
TransferEngineError TransferEngineError::register_local_segment_failed(std::string detail) {
  return make(Kind::RegisterLocalSegmentFailed, std::nullopt, std::move(detail));
}
TransferEngineError TransferEngineError::create_engine_failed(std::string detail) {
  return make(Kind::CreateEngineFailed, std::nullopt, std::move(detail));
}
TransferEngineError TransferEngineError::backend_restarting(std::string detail) {
  return make(Kind::BackendRestarting, std::nullopt, std::move(detail));
}
TransferEngineError TransferEngineError::backend_stopped(std::string detail) {
  return make(Kind::BackendStopped, std::nullopt, std::move(detail));
}
TransferEngineError TransferEngineError::backend_fatal(std::string detail) {
  return make(Kind::BackendFatal, std::nullopt, std::move(detail));
}

std::string TransferEngineError::display() const {
  const std::string peer = debug_optional(peer_node);
  switch (kind) {
    case Kind::OpenPeerSegmentFailed: return fmt::format("Open peer segment failed: peer_node={}, detail={}", peer, detail);
    case Kind::AllocateBatchIdFailed: return fmt::format("Allocate batch id failed: peer_node={}, detail={}", peer, detail);
    case Kind::SubmitTransferFailed: return fmt::format("Submit transfer failed: peer_node={}, detail={}", peer, detail);
    case Kind::GetTransferStatusFailed:
      return fmt::format("Get transfer status failed: peer_node={}, task_id={}, detail={}", peer, task_id, detail);
    case Kind::FreeBatchIdFailed: return fmt::format("Free batch id failed: peer_node={}, detail={}", peer, detail);
    case Kind::TransferFailedForBlock: return fmt::format("Transfer failed for block: peer_node={}, task_id={}", peer, task_id);
    case Kind::RegisterLocalSegmentFailed: return fmt::format("Register local segment failed: detail={}", detail);
    case Kind::UnregisterLocalSegmentFailed: return fmt::format("Unregister local segment failed: detail={}", detail);
    case Kind::CreateEngineFailed: return fmt::format("Create transfer engine failed: detail={}", detail);
    case Kind::BackendRestarting: return fmt::format("Transfer backend restarting: detail={}", detail);
    case Kind::BackendStopped: return fmt::format("Transfer backend stopped: detail={}", detail);
    case Kind::BackendFatal: return fmt::format("Transfer backend fatal: detail={}", detail);
  }
  return detail;
}

std::string TransferEngineError::debug() const {
  std::string out(kind_name(kind));
  out += " { ";
  bool first = true;
  const auto field = [&](std::string_view name) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
  };
  if (has_peer(kind)) {
    field("peer_node");
    out += debug_optional(peer_node);
  }
  if (has_task(kind)) {
    field("task_id");
    out += std::to_string(task_id);
  }
  if (has_detail(kind)) {
    field("detail");
    varnok_framework::append_quoted(out, detail);
  }
  out += " }";
  return out;
}

}  // namespace communication_core::transfer_engine
