// File-system usage and mount points of directories.
#pragma once

#include "varnok_util/io_error.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace varnok_util::fs_statvfs {

struct UsedTotal {
  uint64_t used = 0;
  uint64_t total = 0;
  bool operator==(const UsedTotal&) const = default;
};

// Bytes used and total of the file system holding `path` (free counts the superuser's reserve).
std::expected<UsedTotal, IoError> statvfs_used_total(std::string_view path);

// Trims white space and trailing "/" (a path of only "/" stays "/"); "" unless absolute.
std::string normalize_abs_dir_label(std::string_view text);

// The longest mount point of /proc/self/mountinfo that contains the directory.
std::expected<std::string, IoError> mount_point_for_abs_dir(std::string_view dir);
// The same over a given mountinfo text.
std::expected<std::string, IoError> mount_point_in(std::string_view dir, std::string_view mountinfo);

}  // namespace varnok_util::fs_statvfs
