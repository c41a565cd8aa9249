#include "rdma_probe/sysfs_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>

namespace varnok_rdma_probe {

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void sort_unique(std::vector<std::string>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

}  // namespace

std::string trim_copy(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte beyond the bound tells whether the content was cut.
  std::string content(kMaxTextFileBytes + 1, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  if (got > kMaxTextFileBytes) {
    got = kMaxTextFileBytes;
    // The first byte left out continues a character: leave out the whole character.
    if (is_utf8_continuation(content[got])) {
      while (got > 0 && is_utf8_continuation(content[got - 1])) --got;
      if (got > 0) --got;
    }
  }
  content.resize(got);
  auto trimmed = trim_copy(content);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> realpath_basename(const std::string& path) {
  char canonical[4096];
  if (::realpath(path.c_str(), canonical) == nullptr) return std::nullopt;
  std::string_view full(canonical);
  const auto slash = full.rfind('/');
  const auto last = slash == std::string_view::npos ? full : full.substr(slash + 1);
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

std::vector<std::string> read_dir_entry_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  sort_unique(names);
  return names;
}

std::vector<std::string> read_dir_text_entries(const std::string& dir) {
  std::vector<std::string> contents;
  for (const auto& name : read_dir_entry_names(dir)) {
    if (auto text = read_text_file(dir + "/" + name)) contents.push_back(std::move(*text));
  }
  sort_unique(contents);
  return contents;
}

std::optional<std::string> join_csv(const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

void append_error(std::string& accumulator, std::string_view text) {
  if (!accumulator.empty()) accumulator += "; ";
  accumulator += text;
}

std::string reason_text(int error_number) {
  char buffer[256];
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

std::optional<double> leading_number(std::string_view text) {
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  double value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

std::int32_t round_to_i32(double value) { return static_cast<std::int32_t>(std::llround(value)); }

std::optional<std::int32_t> parse_netdev_speed_gbps(std::string_view text) {
  const auto mbps = leading_number(text);
  if (!mbps || !std::isfinite(*mbps) || *mbps <= 0) return std::nullopt;
  return round_to_i32(*mbps / 1000.0);
}

std::optional<double> load_pcie_link_speed_gtps(const std::string& path) {
  const auto text = read_text_file(path);
  if (!text) return std::nullopt;
  const auto gtps = leading_number(*text);
  if (!gtps || !std::isfinite(*gtps) || *gtps <= 0) return std::nullopt;
  return gtps;
}

std::optional<std::uint32_t> load_pcie_link_width(const std::string& path) {
  const auto text = read_text_file(path);
  if (!text) return std::nullopt;
  std::string_view digits(*text);
  if (digits.front() == 'x' || digits.front() == 'X') digits.remove_prefix(1);
  // As std::stoul reads it: leading white space and a sign allowed, trailing text ignored.
  const std::string owned(digits);
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(owned.c_str(), &end, 10);
  if (end == owned.c_str() || errno == ERANGE) return std::nullopt;
  const auto width = static_cast<std::uint32_t>(value);
  if (width == 0) return std::nullopt;
  return width;
}

}  // namespace varnok_rdma_probe
