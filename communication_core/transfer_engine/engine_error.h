// The transfer engine's own error: twelve kinds, each with the fields its display template names.
// `peer_node` prints in its debug form (None, or Some("id")). Only BackendStopped and BackendFatal
// make the engine ask for a backend restart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "varnok_framework/display.h"

namespace communication_core::transfer_engine {

struct TransferEngineError {
  enum class Kind : std::uint8_t {
    OpenPeerSegmentFailed,
    AllocateBatchIdFailed,
    SubmitTransferFailed,
    GetTransferStatusFailed,
    FreeBatchIdFailed,
    TransferFailedForBlock,
    RegisterLocalSegmentFailed,
    UnregisterLocalSegmentFailed,
    CreateEngineFailed,
    BackendRestarting,
    BackendStopped,
    BackendFatal,
  };

  Kind kind = Kind::CreateEngineFailed;
  std::optional<std::string> peer_node;  // kinds 0 to 5
  std::uint64_t task_id = 0;             // kinds 3 and 5
  std::string detail;                    // every kind but 5

  static TransferEngineError open_peer_segment_failed(std::optional<std::string> peer, std::string detail);
  static TransferEngineError submit_transfer_failed(std::optional<std::string> peer, std::string detail);
  static TransferEngineError register_local_segment_failed(std::string detail);
  static TransferEngineError create_engine_failed(std::string detail);
  static TransferEngineError backend_restarting(std::string detail);
  static TransferEngineError backend_stopped(std::string detail);
  static TransferEngineError backend_fatal(std::string detail);

  // BackendStopped or BackendFatal: the backend itself is unusable.
  bool requests_restart() const noexcept { return kind == Kind::BackendStopped || kind == Kind::BackendFatal; }
  std::string display() const;
  // The kind's name and its fields: SubmitTransferFailed { peer_node: Some("b"), detail: "x" }.
  std::string debug() const;
  bool operator==(const TransferEngineError&) const = default;
};

std::string_view kind_name(TransferEngineError::Kind kind) noexcept;

}  // namespace communication_core::transfer_engine

template <>
struct fmt::formatter<communication_core::transfer_engine::TransferEngineError> : varnok_framework::DisplayFormatter {
  auto format(const communication_core::transfer_engine::TransferEngineError& e, fmt::format_context& ctx) const {
    const std::string text = e.display();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
