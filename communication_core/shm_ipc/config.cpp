#include "communication_core/shm_ipc/config.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "varnok_framework/text.h"

namespace varnok_shm_ipc {

UniqueId UniqueId::random() {
  std::uint64_t words[2] = {0, 0};
  auto* out = reinterpret_cast<unsigned char*>(words);
  size_t filled = 0;
  while (filled < sizeof(words)) {
    ssize_t n = ::getrandom(out + filled, sizeof(words) - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<size_t>(n);
  }
  UniqueId id{words[0], words[1]};
  if (id.is_zero()) id.lo = 1;  // zero means "none" in the mapped tables
  return id;
}

std::string UniqueId::to_hex() const { return fmt::format("{:016x}{:016x}", hi, lo); }

IpcResult<Config> Config::with_root(std::string_view root) {
  if (root.empty() || root.front() != '/') {
    return std::unexpected(IpcError{IpcErrorKind::InvalidArgument,
                                    fmt::format("root path must be absolute: {}", varnok_framework::quoted(root))});
  }
  if (root.find('\0') != std::string_view::npos) {
    return std::unexpected(
        IpcError{IpcErrorKind::InvalidArgument, "root path contains a NUL byte"});
  }
  Config config;
  config.root_ = std::filesystem::path(std::string(root));
  return config;
}

IpcResult<ServiceName> ServiceName::create(std::string_view name) {
  if (name.empty() || name.size() > 255) {
    return std::unexpected(IpcError{IpcErrorKind::InvalidArgument,
                                    fmt::format("service name length {} not in 1..255",
                                                name.size())});
  }
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') {
      return std::unexpected(IpcError{IpcErrorKind::InvalidArgument,
                                      fmt::format("service name holds a refused character: {}",
                                                  varnok_framework::quoted(name))});
    }
  }
  ServiceName out;
  out.name_ = std::string(name);
  return out;
}

std::string service_id_for(MessagingPattern pattern, const ServiceName& name) {
  // FNV-1a 64: stable across builds and hosts, unlike std::hash.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  };
  mix(pattern == MessagingPattern::PublishSubscribe ? 'P' : 'E');
  mix(0);
  for (char c : name.as_str()) mix(static_cast<unsigned char>(c));
  return fmt::format("{:016x}", h);
}

std::filesystem::path service_file(const Config& config, std::string_view service_id) {
  return config.services_dir() / fmt::format("{}.service", service_id);
}

std::filesystem::path service_dynamic_file(const Config& config, std::string_view service_id) {
  return config.services_dir() / fmt::format("{}.dynamic", service_id);
}

std::filesystem::path node_dir(const Config& config, const UniqueId& node) {
  return config.nodes_dir() / node.to_hex();
}

std::filesystem::path node_monitor_file(const Config& config, std::string_view node_id) {
  return config.nodes_dir() / fmt::format("shm_{}.node_monitor", node_id);
}

std::filesystem::path service_tag_file(const Config& config, const UniqueId& node,
                                       std::string_view service_id) {
  return node_dir(config, node) / fmt::format("shm_{}.service_tag", service_id);
}

}  // namespace varnok_shm_ipc
