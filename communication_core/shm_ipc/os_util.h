// Internal OS helpers of the IPC layer: owned descriptors and mappings, owner-only files and
// directories, file locks and cross-process futex waits on mapped words.
#pragma once

#include "communication_core/shm_ipc/ipc_error.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

namespace varnok_shm_ipc::detail {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class Mapping {
 public:
  Mapping() = default;
  Mapping(void* addr, size_t len) : addr_(addr), len_(len) {}
  Mapping(Mapping&& o) noexcept
      : addr_(std::exchange(o.addr_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  Mapping& operator=(Mapping&& o) noexcept;
  ~Mapping();
  std::byte* data() const { return static_cast<std::byte*>(addr_); }
  size_t size() const { return len_; }
  template <class T>
  T* at(size_t offset) const {
    return reinterpret_cast<T*>(data() + offset);
  }

 private:
  void* addr_ = nullptr;
  size_t len_ = 0;
};

// Creates `dir` and missing parents with mode 0700; refuses an existing directory that is a
// symlink or owned by another user.
IpcResult<void> ensure_private_dir(const std::filesystem::path& dir);
// The root and its fixed subdirectories.
IpcResult<void> ensure_layout(const std::filesystem::path& root);

// open(2) with O_CLOEXEC | O_NOFOLLOW added; new files get mode 0600.
IpcResult<Fd> open_file(const std::filesystem::path& path, int flags);
// A new file of `size` zero bytes, mapped shared read-write. Fails when the path exists.
IpcResult<std::pair<Fd, Mapping>> create_mapped(const std::filesystem::path& path, size_t size);
// Maps an open file whole (read-write, shared); fails when it is shorter than `min_size`.
IpcResult<Mapping> map_whole(int fd, const std::filesystem::path& path, size_t min_size);

// Removes a file; a file that is already gone counts as removed.
IpcResult<void> remove_if_present(const std::filesystem::path& path);

// flock(2) held for the guard's lifetime. Exclusive between open file descriptions, also in
// one process; released by the kernel when the holder dies.
class FlockGuard {
 public:
  FlockGuard(int fd, bool exclusive);
  ~FlockGuard();
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;

 private:
  int fd_;
};

// Cross-process futex on a mapped 32-bit word. Returns false when the timeout passed.
bool futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                std::optional<std::chrono::nanoseconds> timeout);
void futex_wake_all(std::atomic<std::uint32_t>* word);
// Waits on several words at once (futex_waitv); returns false on timeout.
bool futex_wait_many(std::span<std::atomic<std::uint32_t>* const> words,
                     std::span<const std::uint32_t> expected,
                     std::optional<std::chrono::nanoseconds> timeout);

}  // namespace varnok_shm_ipc::detail
