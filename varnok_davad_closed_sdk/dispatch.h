// handle_runtime_request: turns one decoded ClosedRuntimeRequest into a response or an error,
// building objects through the factory, keeping them in the registry and enforcing the handle
// kinds, the bindings and the drop order (engines, then P2P modules, then the cluster manager).
#pragma once

#include <memory>

#include "varnok_davad_closed_sdk/registry.h"

namespace varnok_davad_closed_sdk {

// The factory the library builds objects with; null (the default) answers every construct with
// RuntimeUnavailable. Set once at start-up, before requests arrive.
void set_core_object_factory(std::shared_ptr<CoreObjectFactory> factory);
std::shared_ptr<CoreObjectFactory> core_object_factory();

Task<CallResult<cr::ClosedRuntimeResponse>> handle_runtime_request(RuntimeHandleRegistry& registry,
                                                                   CoreObjectFactory* factory,
                                                                   cr::ClosedRuntimeRequest request);

}  // namespace varnok_davad_closed_sdk
