// What every part of the SSD store shares: the identity of an entry, the 512-byte direct-I/O
// unit with its checked arithmetic, aligned buffers, the modes of the store's files and
// directories, and the conversion of I/O failures into KvError.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "varnok_kv/error/kv_error.h"
#include "varnok_kv/master/messages.h"
#include "varnok_util/io_error.h"

namespace varnok_kv::kv_ssd_storage {

// Every file offset, buffer address and length handed to the disk is a multiple of this.
inline constexpr std::uint64_t kSsdIoAlign = 512;

// The identity of an entry: the KV key plus its put identifier.
struct KvSsdKey {
  std::string key;
  std::pair<std::uint64_t, std::uint32_t> put_id;

  bool operator==(const KvSsdKey&) const = default;
  // "kv-ssd://<key>@(<a>,<b>)", how file errors name an entry.
  std::string entry_path() const;
};

struct KvSsdKeyHash {
  std::size_t operator()(const KvSsdKey& k) const noexcept;
};

// A failed value of the store: ApiError::InvalidArgument with `detail`.
KvError invalid_argument(std::string detail);

std::expected<void, KvError> validate_key(std::string_view key);

// value rounded up to a multiple of `align` (> 0, any value); "alignment overflow for value=N".
std::expected<std::uint64_t, KvError> align_up_u64(std::uint64_t value, std::uint64_t align);
std::expected<std::size_t, KvError> align_up_usize(std::size_t value, std::size_t align);
// len rounded up to the 512-byte unit.
std::expected<std::uint64_t, KvError> align_ssd_io_len(std::uint64_t len);
// a + b, or "kv ssd <what> overflow: a + b".
std::expected<std::uint64_t, KvError> checked_add_u64(std::uint64_t a, std::uint64_t b, std::string_view what);

// Who may open the store's files: the owner alone (directories 0700, files 0600), or with a group
// also that group (0770/0660, group-owned).
struct SsdFileModes {
  mode_t dir;
  mode_t file;
  std::optional<gid_t> group;
};
SsdFileModes ssd_file_modes(const std::optional<gid_t>& group);
// Creates `path` and its missing parents with the directory mode (and group); `path` must end up
// a directory.
std::expected<void, varnok_util::IoError> create_ssd_dirs(const std::filesystem::path& path,
                                                          const SsdFileModes& modes);

// ApiError::FileWriteError for a path (offset 0), for an entry at a file offset, and for an
// I/O failure with no better name ("kv-ssd://io").
KvError file_error(const std::string& path, const varnok_util::IoError& e);
KvError file_error_for_entry(const KvSsdKey& key, std::uint64_t offset, const varnok_util::IoError& e);
KvError io_error_to_kv(const varnok_util::IoError& e);

// Zero-filled memory whose address and length are multiples of 512. Move-only.
class AlignedBuffer {
 public:
  static std::expected<AlignedBuffer, KvError> zeroed(std::size_t len);
  // `len` bytes from `src` followed by zeros up to `buffer_len` (len <= buffer_len).
  static std::expected<AlignedBuffer, KvError> copy_from_addr(const void* src, std::size_t len,
                                                              std::size_t buffer_len);

  AlignedBuffer(AlignedBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept;
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  ~AlignedBuffer();

  std::byte* data() const noexcept { return data_; }
  std::size_t len() const noexcept { return len_; }

 private:
  AlignedBuffer(std::byte* data, std::size_t len) : data_(data), len_(len) {}
  std::byte* data_;
  std::size_t len_;
};

}  // namespace varnok_kv::kv_ssd_storage

namespace varnok_kv::kv_ssd_storage {

// One entry the store dropped on its own (its space was overwritten): the master protocol's record,
// which the owner reports in batches.
using SsdReplicaEviction = master_kv_router::msg_pack::SsdReplicaEviction;

}  // namespace varnok_kv::kv_ssd_storage
