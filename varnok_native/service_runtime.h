// The multi-thread runtime that each KvClient, KvMaster and blocking service entry owns, and the
// two ways to let it go. Its workers may wait for the interpreter lock (to build Python objects or
// run callbacks), so a runtime is never joined while the joining thread holds that lock.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "varnok_framework/runtime.h"

namespace varnok_native {

// One worker per available CPU; the error is the system's text.
std::expected<std::shared_ptr<varnok_framework::Runtime>, std::string> build_service_runtime(std::string name);

// Stops the runtime on a detached thread, without waiting for it (also safe on the runtime's own
// threads). If that thread cannot be started, the runtime is kept alive for the rest of the
// process rather than stopped on the calling thread.
void shutdown_in_background(std::shared_ptr<varnok_framework::Runtime> runtime);

// Stops the runtime and waits for its workers, with the interpreter lock given up; on a thread
// that belongs to a runtime (where joining is not allowed) it stops it in the background instead.
// The caller holds the interpreter lock.
void discard_runtime(std::shared_ptr<varnok_framework::Runtime> runtime);

}  // namespace varnok_native
