// capture_rdma_runtime_snapshot: this process as the verbs library sees it, from /proc/self and
// the environment.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "communication_core/rdma_probe_binding/rdma_snapshot.h"
#include "varnok_framework/text.h"

namespace varnok_cxx::rdma_probe {

namespace {

// Lines of /proc/self/maps that name one of these are kept.
constexpr std::array<std::string_view, 9> kRelevantLibraries = {
    "varnok_native", "libvarnok_rdma_probe", "libibverbs", "librdmacm", "libmlx5",
    "libmlx",        "libefa",               "libfabric",  "libxelt",
};

constexpr std::array<const char*, 7> kNamespaces = {"mnt", "pid", "net", "user", "ipc", "uts", "cgroup"};

std::optional<std::string> read_whole_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

std::optional<std::string> current_dir() {
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) return std::nullopt;
  return trim_to_option(varnok_framework::utf8_lossy(cwd.get()));
}

// Unset or not valid UTF-8 gives absent.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !varnok_framework::is_valid_utf8(value)) return std::nullopt;
  return trim_to_option(value);
}

std::vector<std::string> command_line() {
  std::vector<std::string> out;
  const auto content = read_whole_file("/proc/self/cmdline");
  if (!content) return out;
  std::string_view rest(*content);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const auto piece = rest.substr(0, end);
    if (varnok_framework::is_valid_utf8(piece)) {
      if (auto trimmed = trim_to_option(piece)) out.push_back(std::move(*trimmed));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string> namespace_links() {
  std::vector<std::string> out;
  for (const char* name : kNamespaces) {
    const std::string path = std::string("/proc/self/ns/") + name;
    if (const auto target = read_link_optional(path.c_str())) out.push_back(std::string(name) + "=" + *target);
  }
  return out;
}

std::vector<std::string> relevant_loaded_libraries() {
  std::vector<std::string> out;
  const auto maps = read_whole_file("/proc/self/maps");
  if (!maps || !varnok_framework::is_valid_utf8(*maps)) return out;
  std::string_view rest(*maps);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool relevant = std::any_of(kRelevantLibraries.begin(), kRelevantLibraries.end(),
                                      [&](std::string_view name) { return line.find(name) != std::string_view::npos; });
    if (relevant) out.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::optional<std::string> read_link_optional(const char* path) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return trim_to_option(varnok_framework::utf8_lossy(target.native()));
}

RdmaRuntimeSnapshot capture_rdma_runtime_snapshot() {
  RdmaRuntimeSnapshot s;
  s.pid = static_cast<std::int32_t>(::getpid());
  s.ppid = static_cast<std::int32_t>(::getppid());
  s.exe = read_link_optional("/proc/self/exe");
  s.cwd = current_dir();
  s.root = read_link_optional("/proc/self/root");
  s.cmdline = command_line();
  s.namespace_links = namespace_links();
  s.env_varnok_native_libs_dir = env_text("VARNOK_NATIVE_LIBS_DIR");
  s.env_rdmav_drivers = env_text("RDMAV_DRIVERS");
  s.env_ibv_drivers = env_text("IBV_DRIVERS");
  s.env_ld_library_path = env_text("LD_LIBRARY_PATH");
  s.relevant_loaded_libraries = relevant_loaded_libraries();
  return s;
}

}  // namespace varnok_cxx::rdma_probe
