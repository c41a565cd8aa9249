// Structured, levelled logging. Events carry a level, a target (the emitting component's
// namespace path, e.g. "varnok_kv::client"), a message and named fields. Until `init_log` has
// installed the process-wide dispatcher (log/setup.h) every event is discarded cheaply.
//
//   VARNOK_INFO("varnok_kv::client", "connected to {}", addr);
//   VARNOK_EVENT(Level::Warn, "varnok_kv::client", VARNOK_FIELDS(kv("peer", id), kv("n", 3)),
//                "retrying");
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace varnok_util::log {

// Most verbose first. As a filter, a level admits events at or above it; Off admits nothing.
enum class Level : uint8_t { Trace, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);  // "TRACE" .. "ERROR", "OFF"

// One named value of an event. Text values are written in double quotes.
struct Field {
  std::string_view name;
  std::string value;
  bool text = false;
};

template <class T>
Field kv(std::string_view name, const T& value) {
  if constexpr (std::convertible_to<const T&, std::string_view>) {
    return Field{name, std::string(std::string_view(value)), true};
  } else {
    return Field{name, fmt::format("{}", value), false};
  }
}

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
};

// An additional sink (the OTLP exporter) that receives every event passing the file's filter.
// Called on the logging thread; it must not block and must not log through this facility.
class ExtraSink {
 public:
  virtual ~ExtraSink() = default;
  virtual void on_event(const Event& event) = 0;
  virtual void flush() {}
};

namespace detail {
// The most verbose level any installed sink admits (Off before set-up).
extern std::atomic<uint8_t> g_max_level;
// Bit mask of the sinks that admit (level, target); 0 when none does.
unsigned interest(Level level, std::string_view target);
void dispatch(unsigned sinks, Level level, std::string_view target,
              std::span<const Field> fields, fmt::string_view format, fmt::format_args args);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<uint8_t>(level) >= detail::g_max_level.load(std::memory_order_relaxed);
}

template <class... Args>
void log_event(Level level, std::string_view target, std::span<const Field> fields,
               fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  const unsigned sinks = detail::interest(level, target);
  if (sinks == 0) return;
  detail::dispatch(sinks, level, target, fields, format, fmt::make_format_args(args...));
}

template <class... Args>
void log_event(Level level, std::string_view target, std::initializer_list<Field> fields,
               fmt::format_string<Args...> format, Args&&... args) {
  log_event(level, target, std::span<const Field>(fields.begin(), fields.size()), format,
            std::forward<Args>(args)...);
}

// Waits until every line queued so far has been written (or `timeout` passed); true when done.
// Call before leaving the process abruptly (exit) so that the last lines are not lost.
bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace varnok_util::log

#define VARNOK_FIELDS(...) \
  std::initializer_list<::varnok_util::log::Field> { __VA_ARGS__ }

// `fields` is a VARNOK_FIELDS(...) list; `kv` and `Level` can be named unqualified inside it.
#define VARNOK_EVENT(level, target, fields, ...)                                 \
  do {                                                                          \
    using ::varnok_util::log::Level;                                            \
    using ::varnok_util::log::kv;                                               \
    if (::varnok_util::log::enabled(level))                                     \
      ::varnok_util::log::log_event(level, target, fields, __VA_ARGS__);        \
  } while (0)

#define VARNOK_LOG_AT_(level, target, ...)                                                   \
  do {                                                                                       \
    if (::varnok_util::log::enabled(level))                                                  \
      ::varnok_util::log::log_event(level, target, {}, __VA_ARGS__);                         \
  } while (0)

#define VARNOK_TRACE(target, ...) VARNOK_LOG_AT_(::varnok_util::log::Level::Trace, target, __VA_ARGS__)
#define VARNOK_DEBUG(target, ...) VARNOK_LOG_AT_(::varnok_util::log::Level::Debug, target, __VA_ARGS__)
#define VARNOK_INFO(target, ...) VARNOK_LOG_AT_(::varnok_util::log::Level::Info, target, __VA_ARGS__)
#define VARNOK_WARN(target, ...) VARNOK_LOG_AT_(::varnok_util::log::Level::Warn, target, __VA_ARGS__)
#define VARNOK_ERROR(target, ...) VARNOK_LOG_AT_(::varnok_util::log::Level::Error, target, __VA_ARGS__)
