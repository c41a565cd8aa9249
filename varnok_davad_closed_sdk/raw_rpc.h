// The raw peer call and response fast path behind the two raw exports: building the output view a
// raw call completes with, and the choice of the hop a user-RPC response takes.
#pragma once

#include <string>
#include <string_view>

#include "varnok_davad_closed_sdk/boundary.h"
#include "varnok_davad_closed_sdk/runtime_objects.h"
#include "varnok_davad_contract/msg_ids.h"

namespace varnok_davad_closed_sdk {

namespace msg_id = varnok_davad_contract::msg_id;

// The 200-byte view of a raw call's response, pointing into a new output owner (one reference,
// the host's). Fails with InvalidResponse when the body lengths do not add up.
CallResult<CallRawObservedOutputView> call_raw_observed_output_view_from_private(RawCallResponse response);

// A user-RPC response goes straight to its logical target when this node shares a share group
// with it; every other response goes back to the hop it came from.
std::string normalize_user_rpc_response_reply_next_hop(CoreP2pModule& module, std::string_view logical_target,
                                                       std::string_view reply_next_hop, std::uint32_t msg_id);

}  // namespace varnok_davad_closed_sdk
