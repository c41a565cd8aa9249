#include "varnok_davad_contract/p2p_error.h"

#include <fmt/format.h>

#include "varnok_davad_contract/tagged_json.h"

namespace varnok_davad_contract::p2p {
namespace {

struct DisplayVisitor {
  std::string operator()(const P2pError::IoError& e) const { return fmt::format("IO error: {}", e.detail); }
  std::string operator()(const P2pError::SerializationError& e) const {
    return fmt::format("Serialization error: {}", e.detail);
  }
  std::string operator()(const P2pError::NoConnectionReady& e) const {
    return fmt::format("No connection ready: {}", e.nodeid);
  }
  std::string operator()(const P2pError::NodeNotFound& e) const { return fmt::format("Node not found: {}", e.node); }
  std::string operator()(const P2pError::NodeNotConnected& e) const {
    return fmt::format("Node not connected: {}", e.node);
  }
  std::string operator()(const P2pError::NodePortNotReady& e) const {
    return fmt::format("Node port not ready: {}", e.node);
  }
  std::string operator()(const P2pError::ConnectionError& e) const {
    return fmt::format("Connection error: from={}, to={}, context={}", e.from, e.to, e.context);
  }
  std::string operator()(const P2pError::InvalidMessage& e) const {
    return fmt::format("Invalid message: {}", e.detail);
  }
  std::string operator()(const P2pError::Timeout& e) const { return fmt::format("Timeout: {}", e.detail); }
  std::string operator()(const P2pError::SendFailed& e) const { return fmt::format("Send failed: {}", e.detail); }
  std::string operator()(const P2pError::Other& e) const { return fmt::format("Other error: {}", e.detail); }
  std::string operator()(const P2pError::StartServerError& e) const {
    return fmt::format("Failed to start server: {}", e.detail);
  }
  std::string operator()(const P2pError::ResponseDowncastError& e) const {
    return fmt::format("Response downcast error: expected_msg_pack_id: {}", e.expected_msg_pack_id);
  }
  std::string operator()(const P2pError::DeserialMsgIdTaskIdFailed& e) const {
    return fmt::format("Failed to deserialize message ID or task ID: {}, context: {}", e.detail, e.context);
  }
  std::string operator()(const P2pError::SystemShutdown&) const { return "System shutdown"; }
  std::string operator()(const P2pError::RPCCallFailed& e) const {
    return fmt::format("RPC call failed (msg_id={}): {}", e.msg_id, e.err);
  }
  std::string operator()(const P2pError::HandshakeError& e) const {
    return fmt::format("Handshake error: from={}, to={}, node_start_time={}", e.from, e.to, e.node_start_time);
  }
  std::string operator()(const P2pError::InvalidRpcTimeout& e) const {
    return fmt::format("Invalid RPC timeout: timeout_ms={}, min_timeout_ms={}, reason={}", e.timeout_ms,
                       e.min_timeout_ms, e.reason);
  }
  std::string operator()(const P2pError::ShmTransportNotStarted&) const {
    return "Shared-memory transport not started";
  }
};

}  // namespace

std::string_view p2p_error_variant_name(std::size_t index) noexcept {
  return tagged_json::variant_name<P2pError::Variant>(index);
}

std::string_view P2pError::variant_name() const noexcept { return p2p_error_variant_name(value.index()); }

std::string P2pError::display() const { return std::visit(DisplayVisitor{}, value); }

std::string P2pError::debug() const { return codec::debug_string(value); }

void P2pError::write_json(std::string& out) const { tagged_json::write(out, value); }

std::string P2pError::to_json() const {
  std::string out;
  write_json(out);
  return out;
}

std::expected<P2pError, std::string> P2pError::from_json(std::string_view text) {
  auto read = tagged_json::read<Variant>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  return P2pError(std::move(*read));
}

std::optional<P2pError> P2pError::from_code_and_json(std::int32_t code, std::string_view json_text) {
  auto read = from_json(json_text);
  if (!read || read->code() != code) return std::nullopt;
  return std::move(*read);
}

}  // namespace varnok_davad_contract::p2p
