#include "varnok_kv/client_seg_pool/segment_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "varnok_framework/text.h"

namespace varnok_kv::client_seg_pool {

namespace {

constexpr std::string_view kSegmentFile = "mmap.file";

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

KvError mapping_failed(const std::filesystem::path& path, std::uint64_t len, std::string reason) {
  return SharedMemError::MappingFailed{path_text(path), len, std::move(reason)};
}

}  // namespace

mode_t segment_file_mode(SharedFileAccess access) { return access == SharedFileAccess::Group ? 0660 : 0600; }
mode_t shared_dir_mode(SharedFileAccess access) { return access == SharedFileAccess::Group ? 0750 : 0700; }
mode_t descriptor_file_mode(SharedFileAccess access) { return access == SharedFileAccess::Group ? 0640 : 0600; }

std::expected<void, std::error_code> create_dirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // mkdir applies the umask; the mode asked for is the one the directory gets.
      if (::chmod(prefix.c_str(), mode) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(std::error_code(err == EEXIST ? ENOTDIR : err, std::system_category()));
    }
  }
  return {};
}

std::string path_text(const std::filesystem::path& path) { return varnok_framework::utf8_lossy(path.native()); }

std::optional<std::uint64_t> checked_end(std::uint64_t a, std::uint64_t b) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(a, b, &end)) return std::nullopt;
  return end;
}

bool range_inside(std::uint64_t addr, std::uint64_t len, std::uint64_t base, std::uint64_t seg_len) {
  const auto end = checked_end(addr, len);
  const auto seg_end = checked_end(base, seg_len);
  return end && seg_end && addr >= base && *end <= *seg_end;
}

std::expected<std::unique_ptr<ClientMappedMem>, KvError> ClientMappedMem::create(const std::filesystem::path& dir,
                                                                                std::uint64_t len,
                                                                                SharedFileAccess access) {
  if (dir.empty()) return std::unexpected(mapping_failed(dir, len, "share_mem_path is empty; explicit configuration required"));
  if (auto made = create_dirs(dir, shared_dir_mode(access)); !made) {
    return std::unexpected(mapping_failed(dir, len, fmt::format("Failed to create directory: {}", made.error().message())));
  }
  const std::filesystem::path path = dir / kSegmentFile;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
    return std::unexpected(mapping_failed(path, len, fmt::format("Failed to remove existing mmap.file: {}", errno_text(errno))));
  }
  // Exclusive and without following links: whatever appeared after the removal is refused.
  const mode_t mode = segment_file_mode(access);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(mapping_failed(path, len, fmt::format("Failed to create mmap.file: {}", errno_text(errno))));
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(mapping_failed(path, len, fmt::format("Failed to create mmap.file: {}", errno_text(err))));
  }
  if (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(mapping_failed(path, len, fmt::format("ftruncate failed: {}", errno_text(err))));
  }
  return map_file(fd, path, len);
}

std::expected<std::unique_ptr<ClientMappedMem>, KvError> ClientMappedMem::attach(const std::filesystem::path& dir,
                                                                                std::uint64_t len) {
  const std::filesystem::path path = dir / kSegmentFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(mapping_failed(path, len, fmt::format("Failed to open existing mmap.file: {}", errno_text(errno))));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(mapping_failed(path, len, fmt::format("Failed to stat existing mmap.file: {}", errno_text(err))));
  }
  // Mapping past the end of the file would fault on first touch.
  if (static_cast<std::uint64_t>(st.st_size) < len) {
    ::close(fd);
    return std::unexpected(mapping_failed(
        path, len, fmt::format("mmap.file is shorter than the segment: file_len={}, segment_len={}", st.st_size, len)));
  }
  return map_file(fd, path, len);
}

std::expected<std::unique_ptr<ClientMappedMem>, KvError> ClientMappedMem::map_file(int fd,
                                                                                  const std::filesystem::path& path,
                                                                                  std::uint64_t len) {
  void* rw = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (rw == MAP_FAILED) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(mapping_failed(path, len, fmt::format("mmap failed: {}", errno_text(err))));
  }
  void* ro = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (ro == MAP_FAILED) {
    const int err = errno;
    ::munmap(rw, len);
    ::close(fd);
    return std::unexpected(mapping_failed(path, len, fmt::format("mmap read-only failed: {}", errno_text(err))));
  }
  return std::unique_ptr<ClientMappedMem>(
      new ClientMappedMem(reinterpret_cast<std::uint64_t>(ro), reinterpret_cast<std::uint64_t>(rw), len, fd));
}

ClientMappedMem::~ClientMappedMem() { ::close(fd_); }

std::expected<void, std::string> ClientMappedMem::validate_layout(std::string_view label) const {
  if (layout_validated_.load(std::memory_order_acquire)) return {};
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(fmt::format("{}: failed to stat mmap.file: {}", label, errno_text(errno)));
  if (static_cast<std::uint64_t>(st.st_size) != len_) {
    return std::unexpected(
        fmt::format("{}: cpu segment size mismatch: file_len={}, allocated_size={}", label, st.st_size, len_));
  }
  layout_validated_.store(true, std::memory_order_release);
  return {};
}

}  // namespace varnok_kv::client_seg_pool
