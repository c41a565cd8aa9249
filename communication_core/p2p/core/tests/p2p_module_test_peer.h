// What the tests read and drive of a P2pModule beyond its public surface.
#pragma once

#include "communication_core/p2p/core/p2p_module.h"

namespace communication_core {

struct P2pModuleTestPeer {
  static size_t pending_call_count(const P2pModule& m) { return m.pending_.size(); }
  static size_t first_route_gate_count(const P2pModule& m) { return m.router_.gate_count(); }
  static void dispatch(P2pModule& m, std::string from, Bytes frame) { m.dispatch(std::move(from), std::move(frame)); }
  static Task<std::expected<OutgoingRoute, P2pError>> resolve(P2pModule& m, std::string target,
                                                              SteadyTime deadline) {
    return m.router_.resolve(std::move(target), deadline);
  }
  static Task<std::optional<uint64_t>> try_send_fast_path(P2pModule& m, RpcFastPath::Offer offer) {
    return m.fast_path_.try_send(std::move(offer));
  }
};

}  // namespace communication_core
