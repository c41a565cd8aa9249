#include "communication_core/shm_ipc/ipc_log.h"

#include <cstdio>

namespace varnok_shm_ipc {

void ipc_log_warn(std::string_view message) {
  std::fprintf(stderr, "WARN varnok_shm_ipc: %.*s\n", static_cast<int>(message.size()),
               message.data());
}

void ipc_log_info(std::string_view) {}
void ipc_log_debug(std::string_view) {}

}  // namespace varnok_shm_ipc
