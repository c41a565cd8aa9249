// The library's own multi-thread runtime ("varnok-closed-sdk"), built on the first runtime request
// of the process and kept until the process ends: max(2, CPUs) workers (4 when unknown) and at
// most 512 blocking threads.
#pragma once

#include <memory>

#include "varnok_framework/runtime.h"

namespace varnok_davad_closed_sdk {

inline constexpr const char* kLibraryRuntimeName = "varnok-closed-sdk";

std::shared_ptr<varnok_framework::Runtime> library_runtime();

}  // namespace varnok_davad_closed_sdk
