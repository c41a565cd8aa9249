// Internal to the framework: the io_context of the runtime the calling thread belongs to, for
// waiters that must keep it alive (see wait_list.cpp).
#pragma once

#include <memory>

namespace varnok_framework::detail {

// Shared with the caller, so that an executor taken from it stays valid after its runtime is
// gone; null on a thread that is neither a worker nor a blocking thread of a runtime.
std::shared_ptr<void> current_runtime_context();

}  // namespace varnok_framework::detail
