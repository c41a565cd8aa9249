// Delivery of inbound messages of one message id to a module handler: the handler goes into a host
// callback entry whose handle the library's P2P module keeps for that id. The entry is the
// caller's until the library answers Unit, and the library's afterwards; the library gives it back
// when the registration is replaced by another for the same id or the P2P module is dropped.
#pragma once

#include <cstdint>
#include <memory>

#include "varnok_davad_closed_sdk_consumer/host_callbacks.h"
#include "varnok_davad_closed_sdk_consumer/typed_calls.h"

namespace varnok_davad_closed_sdk_consumer {

// Hands the host callback entry `callback`, named inside `call`, to the library's P2P module: the
// entry is the library's once the answer is Unit; any failure or other answer releases it here.
Task<ConsumerResult<void>> p2p_register_host_callback(cr::ClosedRuntimeHandle handle, std::uint64_t callback,
                                                      cr::ClosedRuntimeP2pCall call);

// Must run on a thread of a module runtime: deliveries run the handler with that runtime. Every
// failure, and any answer other than Unit, releases the entry before returning.
Task<ConsumerResult<void>> p2p_register_dispatch(cr::ClosedRuntimeHandle handle, std::uint32_t msg_id,
                                                 std::shared_ptr<HostDispatchHandler> handler);

}  // namespace varnok_davad_closed_sdk_consumer
