#include "varnok_framework/framework_log.h"

#include <atomic>
#include <cstdio>

namespace varnok_framework {
namespace {

void stderr_sink(LogLevel level, std::string_view target, std::string_view message) {
  if (level < LogLevel::Warn) return;
  fmt::print(stderr, "{} {}: {}\n", level == LogLevel::Warn ? "WARN" : "ERROR", target, message);
}

std::atomic<LogSink> g_sink{&stderr_sink};

}  // namespace

void set_log_sink(LogSink sink) noexcept {
  g_sink.store(sink ? sink : &stderr_sink, std::memory_order_release);
}

namespace detail {
void emit_log(LogLevel level, std::string_view target, std::string_view message) {
  g_sink.load(std::memory_order_acquire)(level, target, message);
}
}  // namespace detail

}  // namespace varnok_framework
