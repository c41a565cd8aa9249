#include "varnok_util/log/format.h"

#include "varnok_util/log/daily_file.h"
#include "varnok_framework/text.h"

namespace varnok_util::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view padded_level(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "  OFF";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return kReset;
}

}  // namespace

void format_line(std::string& out, const Event& event, LineStyle style) {
  const bool color = style == LineStyle::ConsoleColor;
  auto styled = [&](std::string_view code, auto&& body) {
    if (color) out += code;
    body();
    if (color) out += kReset;
  };
  styled(kDim, [&] {
    if (style == LineStyle::File) {
      UtcSecondTimer::format(out, event.time);
    } else {
      format_utc_micros(out, event.time);
    }
  });
  out += ' ';
  styled(level_color(event.level), [&] { out += padded_level(event.level); });
  out += ' ';
  styled(kDim, [&] {
    out += event.target;
    out += ':';
  });
  out += ' ';
  out += event.message;
  for (const Field& field : event.fields) {
    out += ' ';
    styled(kItalic, [&] { out += field.name; });
    styled(kDim, [&] { out += '='; });
    if (field.text) {
      varnok_framework::append_quoted(out, field.value);
    } else {
      out += field.value;
    }
  }
  out += '\n';
}

}  // namespace varnok_util::log
