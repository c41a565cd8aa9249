#include "varnok_util/dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace varnok_util {

std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir, unsigned mode) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(std::string(std::strerror(err == EEXIST ? ENOTDIR : err)));
  }
  return {};
}

}  // namespace varnok_util
