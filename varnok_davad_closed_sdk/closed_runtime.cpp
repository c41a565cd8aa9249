#include "varnok_davad_closed_sdk/closed_runtime.h"

#include <fmt/format.h>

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

std::string utf8_error_text(std::string_view bytes) {
  // Find the first position where the valid prefix ends.
  size_t valid = 0;
  while (valid < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[valid]);
    const size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (len == 0) break;
    if (valid + len > bytes.size()) {
      if (codec::is_valid_utf8(bytes.substr(valid, 1))) break;
      // A sequence cut short by the end of the text.
      bool prefix_ok = true;
      for (size_t i = valid + 1; i < bytes.size(); ++i) {
        if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) prefix_ok = false;
      }
      if (prefix_ok) return fmt::format("incomplete utf-8 byte sequence from index {}", valid);
      break;
    }
    if (!codec::is_valid_utf8(bytes.substr(valid, len))) break;
    valid += len;
  }
  if (valid >= bytes.size()) return "valid utf-8";
  // Length of the invalid sequence: the lead byte plus the continuation bytes that follow it.
  size_t bad = 1;
  while (bad < 3 && valid + bad < bytes.size() &&
         (static_cast<unsigned char>(bytes[valid + bad]) & 0xC0) == 0x80 &&
         static_cast<unsigned char>(bytes[valid]) >= 0xC0) {
    ++bad;
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, valid);
}

}  // namespace varnok_davad_contract::closed_runtime
