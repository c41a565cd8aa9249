// The one way to write a file that other processes read: the content goes to a hidden temporary
// sibling (".<name>.<pid>.<n>.tmp", so directory scans that skip dot files never see it), is
// synced to disk and then renamed over the file. A reader sees the old content or the new, never a
// part; on any failure the temporary is removed and the old file is left as it was.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace varnok_util {

struct FileWriteError {
  int err = 0;           // the errno of the failed step
  std::string_view op;   // "open", "write", "fsync", "close" or "rename"
  std::string path;      // the path that step acted on
};

// Creates or replaces `path` with `content`; a new file gets `mode` (owner-only by default).
std::expected<void, FileWriteError> write_file_atomic(const std::filesystem::path& path,
                                                      std::string_view content, mode_t mode = 0600);

}  // namespace varnok_util
