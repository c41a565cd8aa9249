// The IPC layer's few log events go through these calls, kept apart until the shared logging
// component is available to this library.
#pragma once

#include <string_view>

namespace varnok_shm_ipc {

void ipc_log_warn(std::string_view message);
void ipc_log_info(std::string_view message);
void ipc_log_debug(std::string_view message);

}  // namespace varnok_shm_ipc
