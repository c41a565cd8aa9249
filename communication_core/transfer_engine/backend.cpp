#include "communication_core/transfer_engine/backend.h"

namespace communication_core::transfer_engine {

Task<EngineResult<>> TransferBackendInner::wait_local_metadata_visible() { co_return EngineResult<>{}; }

}  // namespace communication_core::transfer_engine
