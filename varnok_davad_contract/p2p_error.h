// P2pError: the error of the peer RPC layer. Its 19 variants, their order (code = 600 + index),
// fields, display texts and JSON form are a contract shared with the communication library, which
// keeps its own type of the same shape; an error crosses the C interface as code plus JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "varnok_davad_contract/codec.h"

namespace varnok_davad_contract::p2p {

struct P2pError {
  struct IoError {
    std::string detail;
    bool operator==(const IoError&) const = default;
  };
  struct SerializationError {
    std::string detail;
    bool operator==(const SerializationError&) const = default;
  };
  struct NoConnectionReady {
    std::string nodeid;
    bool operator==(const NoConnectionReady&) const = default;
  };
  struct NodeNotFound {
    std::string node;
    bool operator==(const NodeNotFound&) const = default;
  };
  struct NodeNotConnected {
    std::string node;
    bool operator==(const NodeNotConnected&) const = default;
  };
  struct NodePortNotReady {
    std::string node;
    bool operator==(const NodePortNotReady&) const = default;
  };
  struct ConnectionError {
    std::string from;
    std::string to;
    std::string context;
    bool operator==(const ConnectionError&) const = default;
  };
  struct InvalidMessage {
    std::string detail;
    bool operator==(const InvalidMessage&) const = default;
  };
  struct Timeout {
    std::string detail;
    bool operator==(const Timeout&) const = default;
  };
  struct SendFailed {
    std::string detail;
    bool operator==(const SendFailed&) const = default;
  };
  struct Other {
    std::string detail;
    bool operator==(const Other&) const = default;
  };
  struct StartServerError {
    std::string detail;
    bool operator==(const StartServerError&) const = default;
  };
  struct ResponseDowncastError {
    std::uint32_t expected_msg_pack_id = 0;
    bool operator==(const ResponseDowncastError&) const = default;
  };
  struct DeserialMsgIdTaskIdFailed {
    std::string detail;
    std::string context;
    bool operator==(const DeserialMsgIdTaskIdFailed&) const = default;
  };
  struct SystemShutdown {
    bool operator==(const SystemShutdown&) const = default;
  };
  struct RPCCallFailed {
    std::uint32_t msg_id = 0;
    std::string err;
    bool operator==(const RPCCallFailed&) const = default;
  };
  struct HandshakeError {
    std::string from;
    std::string to;
    std::int64_t node_start_time = 0;
    bool operator==(const HandshakeError&) const = default;
  };
  struct InvalidRpcTimeout {
    std::uint64_t timeout_ms = 0;
    std::uint64_t min_timeout_ms = 0;
    std::string reason;
    bool operator==(const InvalidRpcTimeout&) const = default;
  };
  struct ShmTransportNotStarted {
    bool operator==(const ShmTransportNotStarted&) const = default;
  };

  // The order is the contract: variant index i has code 600 + i.
  using Variant =
      std::variant<IoError, SerializationError, NoConnectionReady, NodeNotFound, NodeNotConnected,
                   NodePortNotReady, ConnectionError, InvalidMessage, Timeout, SendFailed, Other,
                   StartServerError, ResponseDowncastError, DeserialMsgIdTaskIdFailed,
                   SystemShutdown, RPCCallFailed, HandshakeError, InvalidRpcTimeout,
                   ShmTransportNotStarted>;

  static constexpr std::int32_t kCodeBase = 600;
  static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;

  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, P2pError>)
  P2pError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  static P2pError invalid_message(std::string detail) { return InvalidMessage{std::move(detail)}; }
  static P2pError other(std::string detail) { return Other{std::move(detail)}; }

  std::size_t index() const noexcept { return value.index(); }
  std::int32_t code() const noexcept { return kCodeBase + static_cast<std::int32_t>(value.index()); }
  std::string_view variant_name() const noexcept;

  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }

  // Display text, e.g. "Invalid message: <detail>".
  std::string display() const;
  // Debug form: variant name, then the fields in braces with strings quoted (logs only).
  std::string debug() const;

  // JSON: {"type":"<variant>","data":{<fields in declaration order>}}, compact. Never fails;
  // bytes of a string that are not UTF-8 are written as U+FFFD.
  std::string to_json() const;
  void write_json(std::string& out) const;
  // Reads the JSON form (or the two-element array form [name, content]) strictly: unknown or
  // missing "type"/"data", repeated keys, missing or repeated fields, values of the wrong type
  // or width and trailing text are errors (returned as text).
  static std::expected<P2pError, std::string> from_json(std::string_view json);
  // The error that `json` describes, if it reads and its variant's code equals `code`.
  static std::optional<P2pError> from_code_and_json(std::int32_t code, std::string_view json);

  bool operator==(const P2pError&) const = default;
};

// The variant names, in index order.
std::string_view p2p_error_variant_name(std::size_t index) noexcept;

VARNOK_RECORD(P2pError::IoError, (detail))
VARNOK_RECORD(P2pError::SerializationError, (detail))
VARNOK_RECORD(P2pError::NoConnectionReady, (nodeid))
VARNOK_RECORD(P2pError::NodeNotFound, (node))
VARNOK_RECORD(P2pError::NodeNotConnected, (node))
VARNOK_RECORD(P2pError::NodePortNotReady, (node))
VARNOK_RECORD(P2pError::ConnectionError, (from, to, context))
VARNOK_RECORD(P2pError::InvalidMessage, (detail))
VARNOK_RECORD(P2pError::Timeout, (detail))
VARNOK_RECORD(P2pError::SendFailed, (detail))
VARNOK_RECORD(P2pError::Other, (detail))
VARNOK_RECORD(P2pError::StartServerError, (detail))
VARNOK_RECORD(P2pError::ResponseDowncastError, (expected_msg_pack_id))
VARNOK_RECORD(P2pError::DeserialMsgIdTaskIdFailed, (detail, context))
VARNOK_RECORD(P2pError::SystemShutdown, ())
VARNOK_RECORD(P2pError::RPCCallFailed, (msg_id, err))
VARNOK_RECORD(P2pError::HandshakeError, (from, to, node_start_time))
VARNOK_RECORD(P2pError::InvalidRpcTimeout, (timeout_ms, min_timeout_ms, reason))
VARNOK_RECORD(P2pError::ShmTransportNotStarted, ())

}  // namespace varnok_davad_contract::p2p

template <>
struct fmt::formatter<varnok_davad_contract::p2p::P2pError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const varnok_davad_contract::p2p::P2pError& e, Ctx& ctx) const {
    const std::string text = e.display();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
