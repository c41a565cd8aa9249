// Log target of the transfer-link registry.
#pragma once

#include <string_view>

#include "varnok_util/log/log.h"

namespace communication_core::transfer {

inline constexpr std::string_view kTransferLogTarget = "communication_core::transfer";

}  // namespace communication_core::transfer
