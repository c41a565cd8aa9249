// Logging of the peer transports, kept behind these calls until the shared logging component can
// take their structured events.
#pragma once

#include <string_view>

namespace communication_core::p2p {

void comm_log_info(std::string_view message);
void comm_log_warn(std::string_view message);

}  // namespace communication_core::p2p
