// The peer error as the node core uses it (one definition, shared with the module through the
// message contract), short constructors for the variants the core raises, and the conversions
// only the communication library performs.
#pragma once

#include "varnok_davad_contract/p2p_error.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace communication_core {

using P2pError = varnok_davad_contract::p2p::P2pError;

// The error as it crosses a boundary without typed errors: 600 + variant index and its compact
// JSON form.
std::pair<int32_t, std::vector<std::byte>> to_code_and_json(const P2pError& e);

// A general error (display text with a chain of causes) becomes Other with its outermost text.
template <class E>
P2pError p2p_error_from_general(const E& general) {
  return P2pError::Other{fmt::format("{}", general)};
}

namespace p2p_err {
inline P2pError invalid_message(std::string d) { return P2pError::InvalidMessage{std::move(d)}; }
inline P2pError other(std::string d) { return P2pError::Other{std::move(d)}; }
inline P2pError timeout(std::string d) { return P2pError::Timeout{std::move(d)}; }
inline P2pError node_not_found(std::string n) { return P2pError::NodeNotFound{std::move(n)}; }
inline P2pError no_connection_ready(std::string n) {
  return P2pError::NoConnectionReady{std::move(n)};
}
inline P2pError rpc_call_failed(uint32_t msg_id, std::string err) {
  return P2pError::RPCCallFailed{msg_id, std::move(err)};
}
}  // namespace p2p_err

}  // namespace communication_core
