#include "communication_core/shm_ipc/os_util.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace varnok_shm_ipc::detail {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    if (addr_ != nullptr) ::munmap(addr_, len_);
    addr_ = std::exchange(o.addr_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  if (addr_ != nullptr) ::munmap(addr_, len_);
}

IpcResult<void> ensure_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(IpcError::from_errno(errno, "stat", dir.string()));
    if (dir.has_parent_path() && dir.parent_path() != dir) {
      // Parents above the root are not ours to judge; create them if missing.
      std::error_code ec;
      std::filesystem::create_directories(dir.parent_path(), ec);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(IpcError::from_errno(errno, "mkdir", dir.string()));
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      return std::unexpected(IpcError::from_errno(errno, "stat", dir.string()));
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(IpcError{IpcErrorKind::PermissionDenied,
                                    fmt::format("not a directory: {}", dir.string())});
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        IpcError{IpcErrorKind::PermissionDenied,
                 fmt::format("directory {} is owned by uid {}, not by us", dir.string(), st.st_uid)});
  }
  return {};
}

IpcResult<void> ensure_layout(const std::filesystem::path& root) {
  for (const auto& dir : {root, root / "services", root / "nodes"}) {
    if (auto r = ensure_private_dir(dir); !r) return r;
  }
  return {};
}

IpcResult<Fd> open_file(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(IpcError::from_errno(errno, "open", path.string()));
  return Fd(fd);
}

IpcResult<Mapping> map_whole(int fd, const std::filesystem::path& path, size_t min_size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IpcError::from_errno(errno, "fstat", path.string()));
  auto size = static_cast<size_t>(st.st_size);
  if (size < min_size || size == 0) {
    return std::unexpected(IpcError{IpcErrorKind::Corrupted,
                                    fmt::format("{} holds {} bytes, expected at least {}",
                                                path.string(), size, min_size)});
  }
  void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return std::unexpected(IpcError::from_errno(errno, "mmap", path.string()));
  return Mapping(addr, size);
}

IpcResult<std::pair<Fd, Mapping>> create_mapped(const std::filesystem::path& path, size_t size) {
  auto fd = open_file(path, O_RDWR | O_CREAT | O_EXCL);
  if (!fd) return std::unexpected(fd.error());
  if (::ftruncate(fd->get(), static_cast<off_t>(size)) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(IpcError::from_errno(err, "ftruncate", path.string()));
  }
  auto map = map_whole(fd->get(), path, size);
  if (!map) {
    ::unlink(path.c_str());
    return std::unexpected(map.error());
  }
  return std::pair<Fd, Mapping>(std::move(*fd), std::move(*map));
}

IpcResult<void> remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IpcError::from_errno(errno, "unlink", path.string()));
  }
  return {};
}

FlockGuard::FlockGuard(int fd, bool exclusive) : fd_(fd) {
  while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
  }
}

FlockGuard::~FlockGuard() { ::flock(fd_, LOCK_UN); }

namespace {

timespec to_timespec(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  return timespec{static_cast<time_t>(d.count() / 1000000000),
                  static_cast<long>(d.count() % 1000000000)};
}

}  // namespace

bool futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                std::optional<std::chrono::nanoseconds> timeout) {
  timespec ts{};
  if (timeout) ts = to_timespec(*timeout);
  // Not FUTEX_PRIVATE: the word lives in a mapping shared with other processes.
  long rc = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, expected,
                      timeout ? &ts : nullptr, nullptr, 0);
  return !(rc != 0 && errno == ETIMEDOUT);
}

void futex_wake_all(std::atomic<std::uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}

bool futex_wait_many(std::span<std::atomic<std::uint32_t>* const> words,
                     std::span<const std::uint32_t> expected,
                     std::optional<std::chrono::nanoseconds> timeout) {
  if (words.size() == 1) return futex_wait(words[0], expected[0], timeout);
  std::vector<futex_waitv> waiters(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    waiters[i] = futex_waitv{expected[i], reinterpret_cast<std::uintptr_t>(words[i]), FUTEX_32, 0};
  }
  timespec abs{};
  if (timeout) {
    ::clock_gettime(CLOCK_MONOTONIC, &abs);
    timespec rel = to_timespec(*timeout);
    abs.tv_sec += rel.tv_sec;
    abs.tv_nsec += rel.tv_nsec;
    if (abs.tv_nsec >= 1000000000) {
      abs.tv_sec += 1;
      abs.tv_nsec -= 1000000000;
    }
  }
  long rc = ::syscall(SYS_futex_waitv, waiters.data(), static_cast<unsigned>(waiters.size()), 0,
                      timeout ? &abs : nullptr, CLOCK_MONOTONIC);
  return !(rc < 0 && errno == ETIMEDOUT);
}

}  // namespace varnok_shm_ipc::detail
