#include "varnok_util/fs_watch.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace varnok_util::fs_watch {

bool are_files_ready(std::string_view dir, std::span<const std::string> names) {
  struct stat st;
  for (const std::string& name : names) {
    const std::string path = fmt::format("{}/{}", dir, name);
    if (::stat(path.c_str(), &st) != 0) return false;
  }
  return true;
}

std::expected<FileSignature, std::string> get_file_signature(std::string_view path) {
  struct stat st;
  const std::string p(path);
  if (::stat(p.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("Failed to stat file '{}': {}", p, std::strerror(errno)));
  }
  return FileSignature{static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_mtim.tv_sec),
                       static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace varnok_util::fs_watch
