// Creating a directory with its missing parents under one permission mode (before the umask), for
// the directories a process keeps its own files in.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace varnok_util {

// Creates `dir` and each missing parent with `mode`; an existing directory is fine and keeps its
// own mode. The error is the system's reason ("Not a directory" when a component is a file).
std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir, unsigned mode);

}  // namespace varnok_util
