// Reading a whole file into memory.
#pragma once

#include <expected>
#include <string>

#include "varnok_util/io_error.h"

namespace varnok_util {

// The file's bytes. The error's message names the path and the system's reason
// ("/etc/x.yaml: No such file or directory").
std::expected<std::string, IoError> read_file(const std::string& path);

}  // namespace varnok_util
