// The one-line forms of an event: the file form (UTC seconds, no colour) and the console form
// (UTC microseconds, ANSI colours unless disabled).
#pragma once

#include "varnok_util/log/log.h"

#include <string>

namespace varnok_util::log {

enum class LineStyle { File, Console, ConsoleColor };

// Appends "<time> <LEVEL> <target>: <message>[ name=value...]\n" to `out`.
void format_line(std::string& out, const Event& event, LineStyle style);

}  // namespace varnok_util::log
