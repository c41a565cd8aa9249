#include "communication_core/p2p/comm_log.h"

#include <fmt/format.h>

#include <cstdio>

namespace communication_core::p2p {

void comm_log_info(std::string_view message) { fmt::print(stderr, "INFO {}\n", message); }
void comm_log_warn(std::string_view message) { fmt::print(stderr, "WARN {}\n", message); }

}  // namespace communication_core::p2p
