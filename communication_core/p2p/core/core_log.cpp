#include "communication_core/p2p/core/core_log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace communication_core {
namespace {

std::atomic<int> g_min_level{static_cast<int>(LogLevel::Info)};
std::mutex g_sink_mu;
std::function<void(LogLevel, std::string_view)> g_sink;
std::atomic<bool> g_has_sink{false};

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "?";
}

}  // namespace

bool core_log_enabled(LogLevel level) {
  return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

void core_log_line(LogLevel level, std::string_view line) {
  if (g_has_sink.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_sink_mu);
    if (g_sink) g_sink(level, line);
  }
  std::fprintf(stderr, "%s communication_core::p2p: %.*s\n", level_name(level),
               static_cast<int>(line.size()), line.data());
}

void set_core_log_sink(std::function<void(LogLevel, std::string_view)> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
  g_has_sink.store(static_cast<bool>(g_sink), std::memory_order_release);
}

void set_core_log_min_level(LogLevel level) {
  g_min_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

}  // namespace communication_core
