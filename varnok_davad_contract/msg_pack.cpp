#include "varnok_davad_contract/msg_pack.h"

#include <fmt/format.h>

namespace varnok_davad_contract::p2p::rpc {

P2pError typed_part_decode_error() { return P2pError::invalid_message(std::string(codec::kDecodeErrorText)); }

P2pError body_length_mismatch_error(std::uint64_t consumed, std::uint64_t total) {
  return P2pError::invalid_message(fmt::format("Body length mismatch: consumed={} total={}", consumed, total));
}

}  // namespace varnok_davad_contract::p2p::rpc
