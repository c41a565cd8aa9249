// The peer error as the node core uses it: one definition, shared with the module through the
// message contract.
#pragma once

#include "varnok_davad_contract/p2p_error.h"

namespace communication_core {

using P2pError = varnok_davad_contract::p2p::P2pError;

}  // namespace communication_core
