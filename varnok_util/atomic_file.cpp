#include "varnok_util/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace varnok_util {

namespace {

// Unique per call within the process; the pid separates processes.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> next{0};
  const std::uint64_t n = next.fetch_add(1, std::memory_order_relaxed);
  return path.parent_path() / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), n);
}

}  // namespace

std::expected<void, FileWriteError> write_file_atomic(const std::filesystem::path& path,
                                                      std::string_view content, mode_t mode) {
  const std::filesystem::path tmp = temporary_sibling(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(FileWriteError{errno, "open", tmp.string()});
  auto failed = [&](int err, std::string_view op, const std::filesystem::path& on) {
    ::unlink(tmp.c_str());
    return std::unexpected(FileWriteError{err, op, on.string()});
  };
  auto close_and_fail = [&](std::string_view op) {
    const int err = errno;
    ::close(fd);
    return failed(err, op, tmp);
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return close_and_fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return close_and_fail("fsync");
  if (::close(fd) != 0) return failed(errno, "close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno, "rename", path);
  return {};
}

}  // namespace varnok_util
