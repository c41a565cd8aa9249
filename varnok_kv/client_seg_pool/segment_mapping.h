// The owner's CPU segment: the file "mmap.file" in the shared-memory directory, mapped twice into
// the process (read-write and read-only, both shared), and who may open the files of that
// directory.
//
// The file has no header: byte k is segment offset k and its size is the segment length. An owner
// creates it anew at every start (an earlier file is removed, never reused, and the new one is
// created without following a planted link); a side-transfer worker attaches the owner's file. The
// mappings are never unmapped: they stay valid until the process ends, also once the record that
// describes them is gone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::client_seg_pool {

// Who besides the owner's user may open the segment file, its directory and the descriptor files:
// nobody, or the owner's group (an external client run by another user of that group). Never the
// world.
enum class SharedFileAccess : std::uint8_t { Owner = 0, Group = 1 };

// The segment file: 0600, or 0660 for the group.
mode_t segment_file_mode(SharedFileAccess access);
// Directories the pool creates: 0700, or 0750.
mode_t shared_dir_mode(SharedFileAccess access);
// The descriptor files others read ("shared.json", side-transfer peer files): 0600, or 0640.
mode_t descriptor_file_mode(SharedFileAccess access);

// Creates `dir` and its missing parents with exactly `mode` (the umask does not narrow it); an
// existing directory is left as it is.
std::expected<void, std::error_code> create_dirs(const std::filesystem::path& dir, mode_t mode);

// A path as text, bytes that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// a + b, or nothing when the sum does not fit 64 bits.
std::optional<std::uint64_t> checked_end(std::uint64_t a, std::uint64_t b);
// [addr, addr + len) lies wholly in [base, base + seg_len); false when either end overflows.
bool range_inside(std::uint64_t addr, std::uint64_t len, std::uint64_t base, std::uint64_t seg_len);

class ClientMappedMem {
 public:
  // Creates "mmap.file" of `len` zero bytes in `dir` (made if missing) and maps it. Failures are
  // SharedMemError::MappingFailed with the path and the reason; the file is closed and a first
  // mapping undone.
  static std::expected<std::unique_ptr<ClientMappedMem>, KvError> create(const std::filesystem::path& dir,
                                                                         std::uint64_t len, SharedFileAccess access);
  // Maps `len` bytes of the existing "mmap.file" in `dir`; a file shorter than `len` is refused
  // before anything is mapped.
  static std::expected<std::unique_ptr<ClientMappedMem>, KvError> attach(const std::filesystem::path& dir,
                                                                         std::uint64_t len);
  ~ClientMappedMem();  // closes the file; the mappings stay
  ClientMappedMem(const ClientMappedMem&) = delete;
  ClientMappedMem& operator=(const ClientMappedMem&) = delete;

  std::uint64_t ro_base() const { return ro_base_; }
  std::uint64_t rw_base() const { return rw_base_; }
  std::uint64_t len() const { return len_; }

  // Checks once that the file is still exactly the segment's length (a later truncation is not
  // seen). The error text starts with `label`.
  std::expected<void, std::string> validate_layout(std::string_view label) const;

 private:
  ClientMappedMem(std::uint64_t ro_base, std::uint64_t rw_base, std::uint64_t len, int fd)
      : ro_base_(ro_base), rw_base_(rw_base), len_(len), fd_(fd) {}
  static std::expected<std::unique_ptr<ClientMappedMem>, KvError> map_file(int fd, const std::filesystem::path& path,
                                                                           std::uint64_t len);

  const std::uint64_t ro_base_;
  const std::uint64_t rw_base_;
  const std::uint64_t len_;
  const int fd_;
  mutable std::atomic<bool> layout_validated_{false};
};

}  // namespace varnok_kv::client_seg_pool
