// The log target of the membership core.
#pragma once

#include <string_view>

#include "varnok_util/log/log.h"

namespace communication_core::membership {

inline constexpr std::string_view kLogTarget = "communication_core::membership";

}  // namespace communication_core::membership
