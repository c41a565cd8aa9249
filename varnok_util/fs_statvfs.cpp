#include "varnok_util/fs_statvfs.h"

#include "varnok_framework/text.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

namespace varnok_util::fs_statvfs {

using varnok_framework::is_valid_utf8;
using varnok_framework::trim;

namespace {

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

// Octal escapes of mountinfo ("\040" for a space).
std::string decode_mount_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i > 3) {
      const char d1 = field[i + 1], d2 = field[i + 2], d3 = field[i + 3];
      auto digit = [](char c) { return c >= '0' && c <= '9'; };
      if (digit(d1) && digit(d2) && digit(d3)) {
        out += static_cast<char>(((d1 - '0') * 64 + (d2 - '0') * 8 + (d3 - '0')) & 0xFF);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The fifth white-space separated field of `text`, if any.
std::optional<std::string_view> fifth_field(std::string_view text) {
  int index = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size()) break;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (++index == 5) return text.substr(start, i - start);
  }
  return std::nullopt;
}

}  // namespace

std::expected<UsedTotal, IoError> statvfs_used_total(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::of(std::errc::invalid_argument, "path contains NUL"));
  }
  struct statvfs st;
  if (::statvfs(std::string(path).c_str(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, std::strerror(errno)));
  }
  const uint64_t total = saturating_mul(st.f_frsize, st.f_blocks);
  const uint64_t free = saturating_mul(st.f_frsize, st.f_bfree);
  return UsedTotal{total > free ? total - free : 0, total};
}

std::string normalize_abs_dir_label(std::string_view text) {
  std::string_view s = trim(text);
  const bool all_slashes = !s.empty() && s.find_first_not_of('/') == std::string_view::npos;
  if (all_slashes) return "/";
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (!s.starts_with('/')) return {};
  return std::string(s);
}

std::expected<std::string, IoError> mount_point_in(std::string_view dir, std::string_view mountinfo) {
  const std::string d = normalize_abs_dir_label(dir);
  if (d.empty()) {
    return std::unexpected(
        IoError::of(std::errc::invalid_argument, "path must be an absolute directory"));
  }
  std::optional<std::string> best;
  while (!mountinfo.empty()) {
    const size_t nl = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, nl);
    mountinfo.remove_prefix(nl == std::string_view::npos ? mountinfo.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t sep = line.find(" - ");
    if (sep == std::string_view::npos) continue;
    const std::optional<std::string_view> field = fifth_field(line.substr(0, sep));
    if (!field) continue;
    const std::string decoded = decode_mount_escapes(*field);
    if (!is_valid_utf8(decoded)) {
      return std::unexpected(
          IoError::of(std::errc::illegal_byte_sequence, "mountinfo path is not utf-8"));
    }
    if (!decoded.starts_with('/')) continue;
    const std::string m = normalize_abs_dir_label(decoded);
    const bool contains =
        m == "/" || m == d || (d.starts_with(m) && d.size() > m.size() && d[m.size()] == '/');
    if (contains && (!best || m.size() > best->size())) best = m;
  }
  if (!best) {
    return std::unexpected(IoError::of(std::errc::no_such_file_or_directory,
                                       fmt::format("mount point not found for dir: {}", d)));
  }
  return *best;
}

std::expected<std::string, IoError> mount_point_for_abs_dir(std::string_view dir) {
  if (normalize_abs_dir_label(dir).empty()) {
    return std::unexpected(
        IoError::of(std::errc::invalid_argument, "path must be an absolute directory"));
  }
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return std::unexpected(IoError::from_errno(errno, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(IoError::from_errno(EIO, "failed to read /proc/self/mountinfo"));
  return mount_point_in(dir, text.str());
}

}  // namespace varnok_util::fs_statvfs
