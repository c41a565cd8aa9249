// The framework's log hook: the few events the runtime framework reports (shutdown, task registry,
// pre-shutdown barrier) go through one replaceable sink, so that the logging set-up can route them
// into the process's log without the framework depending on it.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace varnok_framework {

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

// Receives one event: its level, its target (the emitting component's namespace path) and its
// text. Must be callable from any thread.
using LogSink = void (*)(LogLevel level, std::string_view target, std::string_view message);

// Installs the sink; nullptr restores the default, which writes WARN and ERROR to stderr.
void set_log_sink(LogSink sink) noexcept;

namespace detail {
void emit_log(LogLevel level, std::string_view target, std::string_view message);
}  // namespace detail

template <class... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) {
  detail::emit_log(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace varnok_framework
