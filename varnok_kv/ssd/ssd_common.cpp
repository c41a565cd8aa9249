#include "varnok_kv/ssd/ssd_common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace varnok_kv::kv_ssd_storage {

std::string KvSsdKey::entry_path() const {
  return fmt::format("kv-ssd://{}@({},{})", key, put_id.first, put_id.second);
}

std::size_t KvSsdKeyHash::operator()(const KvSsdKey& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.key);
  h ^= std::hash<std::uint64_t>{}(k.put_id.first) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint32_t>{}(k.put_id.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

KvError invalid_argument(std::string detail) { return ApiError::InvalidArgument{std::move(detail)}; }

std::expected<void, KvError> validate_key(std::string_view key) {
  if (key.empty()) return std::unexpected(invalid_argument("kv ssd storage key must be non-empty"));
  return {};
}

namespace {
template <class U>
std::expected<U, KvError> align_up(U value, U align) {
  U s;
  if (__builtin_add_overflow(value, align - 1, &s)) {
    return std::unexpected(invalid_argument(fmt::format("alignment overflow for value={}", value)));
  }
  return s - (s % align);
}
}  // namespace

std::expected<std::uint64_t, KvError> align_up_u64(std::uint64_t value, std::uint64_t align) {
  return align_up<std::uint64_t>(value, align);
}

std::expected<std::size_t, KvError> align_up_usize(std::size_t value, std::size_t align) {
  return align_up<std::size_t>(value, align);
}

std::expected<std::uint64_t, KvError> align_ssd_io_len(std::uint64_t len) {
  if (len > std::numeric_limits<std::uint64_t>::max() - (kSsdIoAlign - 1)) {
    return std::unexpected(invalid_argument(fmt::format("alignment overflow for value={}", len)));
  }
  return (len + kSsdIoAlign - 1) & ~(kSsdIoAlign - 1);
}

std::expected<std::uint64_t, KvError> checked_add_u64(std::uint64_t a, std::uint64_t b, std::string_view what) {
  std::uint64_t s;
  if (__builtin_add_overflow(a, b, &s)) {
    return std::unexpected(invalid_argument(fmt::format("kv ssd {} overflow: {} + {}", what, a, b)));
  }
  return s;
}

SsdFileModes ssd_file_modes(const std::optional<gid_t>& group) {
  return group ? SsdFileModes{0770, 0660, group} : SsdFileModes{0700, 0600, std::nullopt};
}

std::expected<void, varnok_util::IoError> create_ssd_dirs(const std::filesystem::path& path,
                                                          const SsdFileModes& modes) {
  auto errno_error = [](int err) { return varnok_util::IoError::from_errno(err, std::system_category().message(err)); };
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), modes.dir) == 0) {
      if (modes.group && ::chown(partial.c_str(), static_cast<uid_t>(-1), *modes.group) != 0) {
        return std::unexpected(errno_error(errno));
      }
      continue;
    }
    if (errno != EEXIST) return std::unexpected(errno_error(errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_error(ENOTDIR));
  return {};
}

KvError file_error(const std::string& path, const varnok_util::IoError& e) {
  return ApiError::FileWriteError{path, 0, e.message};
}

KvError file_error_for_entry(const KvSsdKey& key, std::uint64_t offset, const varnok_util::IoError& e) {
  return ApiError::FileWriteError{key.entry_path(), offset, e.message};
}

KvError io_error_to_kv(const varnok_util::IoError& e) { return ApiError::FileWriteError{"kv-ssd://io", 0, e.message}; }

namespace {
std::expected<std::byte*, KvError> allocate_aligned(std::size_t len) {
  if (len == 0 || len % kSsdIoAlign != 0) {
    return std::unexpected(invalid_argument(
        fmt::format("aligned buffer len must be positive and {}-byte aligned: {}", kSsdIoAlign, len)));
  }
  void* p = nullptr;
  if (const int rc = ::posix_memalign(&p, kSsdIoAlign, len); rc != 0) {
    return std::unexpected(invalid_argument(fmt::format("posix_memalign failed with rc={}", rc)));
  }
  return static_cast<std::byte*>(p);
}
}  // namespace

std::expected<AlignedBuffer, KvError> AlignedBuffer::zeroed(std::size_t len) {
  auto p = allocate_aligned(len);
  if (!p) return std::unexpected(std::move(p).error());
  std::memset(*p, 0, len);
  return AlignedBuffer(*p, len);
}

std::expected<AlignedBuffer, KvError> AlignedBuffer::copy_from_addr(const void* src, std::size_t len,
                                                                    std::size_t buffer_len) {
  // Only the tail is zeroed: the head is overwritten by the copy at once.
  auto p = allocate_aligned(buffer_len);
  if (!p) return std::unexpected(std::move(p).error());
  if (len != 0) std::memcpy(*p, src, len);
  std::memset(*p + len, 0, buffer_len - len);
  return AlignedBuffer(*p, buffer_len);
}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = std::exchange(o.data_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

AlignedBuffer::~AlignedBuffer() { std::free(data_); }

}  // namespace varnok_kv::kv_ssd_storage
