// This build of the fabric library supports host memory only: every device-memory operation is
// refused with the Cudart error below.
#pragma once

#include "fabric-lib/error.h"

namespace fabric_lib::cuda_support {

inline FabricLibError device_memory_refused() { return FabricLibError::cudart(kCudaDisabled); }

}  // namespace fabric_lib::cuda_support
