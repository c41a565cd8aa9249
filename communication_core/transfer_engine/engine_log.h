// Log target of the transfer engine client.
#pragma once

#include <string_view>

#include "varnok_util/log/log.h"

namespace communication_core::transfer_engine {

inline constexpr std::string_view kLogTarget = "communication_core::transfer_engine";
using varnok_util::log::Level;

}  // namespace communication_core::transfer_engine
