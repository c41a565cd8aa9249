// Logging of the node core behind one small function, so the core can be pointed at the process
// logger without touching its call sites. Tests may install a sink to observe lines.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace communication_core {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

bool core_log_enabled(LogLevel level);
void core_log_line(LogLevel level, std::string_view line);

template <class... Args>
void core_log(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (!core_log_enabled(level)) return;
  core_log_line(level, fmt::format(f, std::forward<Args>(args)...));
}

// Test hook: every line that passes the level filter goes to the sink as well (nullptr removes it).
// The minimum level defaults to Info; tests lower it to see debug lines.
void set_core_log_sink(std::function<void(LogLevel, std::string_view)> sink);
void set_core_log_min_level(LogLevel level);

}  // namespace communication_core
