// File readiness and change signatures.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace varnok_util::fs_watch {

// (inode, modification time) from one status query; a change means modified or replaced.
struct FileSignature {
  uint64_t inode = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const FileSignature&) const = default;
};

// True when every dir/name can be stat'ed (an empty list gives true). Nothing is opened.
bool are_files_ready(std::string_view dir, std::span<const std::string> names);
// Error text: "Failed to stat file '<path>': <system error>".
std::expected<FileSignature, std::string> get_file_signature(std::string_view path);

}  // namespace varnok_util::fs_watch
