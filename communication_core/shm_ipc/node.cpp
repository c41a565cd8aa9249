#include "communication_core/shm_ipc/node.h"

#include "communication_core/shm_ipc/os_util.h"
#include "communication_core/shm_ipc/service_registry.h"
#include "varnok_util/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace varnok_shm_ipc {
namespace {

constexpr std::string_view kMonitorPrefix = "shm_";
constexpr std::string_view kMonitorSuffix = ".node_monitor";
constexpr std::string_view kTagSuffix = ".service_tag";

bool lock_write(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &fl) == 0;
}

std::optional<UniqueId> parse_hex_id(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  UniqueId id;
  for (size_t i = 0; i < 32; ++i) {
    char c = hex[i];
    std::uint64_t v;
    if (c >= '0' && c <= '9') {
      v = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<std::uint64_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    std::uint64_t& word = i < 16 ? id.hi : id.lo;
    word = (word << 4) | v;
  }
  return id;
}

// Detaches a dead node from every service it is tagged in, then removes its directory.
bool remove_dead_node(const Config& config, const UniqueId& node) {
  auto dir = node_dir(config, node);
  std::error_code ec;
  bool ok = true;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kMonitorPrefix) || !name.ends_with(kTagSuffix)) continue;
    std::string service_id =
        name.substr(kMonitorPrefix.size(), name.size() - kMonitorPrefix.size() - kTagSuffix.size());
    if (auto r = detail::detach_dead_node(config, service_id, node); !r) {
      VARNOK_WARN("varnok_shm_ipc", "shm ipc: detaching dead node {} from service {} failed: {}",
                  node.to_hex(), service_id, r.error());
      ok = false;
    }
  }
  if (!ok) return false;
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    VARNOK_WARN("varnok_shm_ipc", "shm ipc: removing dead node dir {} failed: {}", dir.string(),
                ec.message());
    return false;
  }
  return true;
}

}  // namespace

IpcResult<Node> Node::create(const Config& config) {
  if (auto r = detail::ensure_layout(config.root()); !r) return std::unexpected(r.error());
  // The monitor is locked under a temporary name and then renamed, so that a cleaner never sees
  // a final monitor that is not locked yet; the directory follows the monitor.
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueId id = UniqueId::random();
    auto tmp = config.nodes_dir() / fmt::format(".tmp_{}", id.to_hex());
    auto fd = detail::open_file(tmp, O_RDWR | O_CREAT | O_EXCL);
    if (!fd) return std::unexpected(fd.error());
    if (!lock_write(fd->get())) continue;  // a cleaner took it first
    auto monitor = node_monitor_file(config, id.to_hex());
    if (::rename(tmp.c_str(), monitor.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(IpcError::from_errno(errno, "rename", monitor.string()));
    }
    auto dir = node_dir(config, id);
    if (::mkdir(dir.c_str(), 0700) != 0) {
      int err = errno;
      ::unlink(monitor.c_str());
      return std::unexpected(IpcError::from_errno(err, "mkdir", dir.string()));
    }
    detail::register_own_node(id);
    Node node;
    node.state_ = std::make_shared<detail::NodeState>(config, id, std::move(*fd));
    return node;
  }
  return std::unexpected(
      IpcError{IpcErrorKind::Io, "node monitor creation kept racing with dead-node cleanup"});
}

const UniqueId& Node::id() const { return state_->id; }
const Config& Node::config() const { return state_->config; }

IpcResult<PubSubService> Node::open_or_create_pubsub(const ServiceName& name,
                                                     const PubSubSettings& s) const {
  detail::ServiceLimits limits{s.max_publishers, s.max_subscribers, s.max_nodes,
                               s.subscriber_buffer_size};
  auto svc = detail::ServiceState::open(state_, name, MessagingPattern::PublishSubscribe, &limits);
  if (!svc) return std::unexpected(svc.error());
  return PubSubService(std::move(*svc));
}

IpcResult<PubSubService> Node::open_pubsub(const ServiceName& name) const {
  auto svc = detail::ServiceState::open(state_, name, MessagingPattern::PublishSubscribe, nullptr);
  if (!svc) return std::unexpected(svc.error());
  return PubSubService(std::move(*svc));
}

IpcResult<EventService> Node::open_or_create_event(const ServiceName& name,
                                                   const EventSettings& s) const {
  detail::ServiceLimits limits{s.max_notifiers, s.max_listeners, s.max_nodes, 0};
  auto svc = detail::ServiceState::open(state_, name, MessagingPattern::Event, &limits);
  if (!svc) return std::unexpected(svc.error());
  return EventService(std::move(*svc));
}

IpcResult<EventService> Node::open_event(const ServiceName& name) const {
  auto svc = detail::ServiceState::open(state_, name, MessagingPattern::Event, nullptr);
  if (!svc) return std::unexpected(svc.error());
  return EventService(std::move(*svc));
}

IpcResult<bool> service_exists(const Config& config, const ServiceName& name,
                               MessagingPattern pattern) {
  auto path = service_file(config, service_id_for(pattern, name));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  if (errno == ENOENT) return false;
  return std::unexpected(IpcError::from_errno(errno, "stat", path.string()));
}

CleanupReport cleanup_dead_nodes(const Config& config) {
  // One cleaner per process: the monitor locks we take are per process.
  static std::mutex cleaner;
  std::lock_guard guard(cleaner);
  CleanupReport report;
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(config.nodes_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  for (const auto& name : names) {
    std::optional<UniqueId> id;
    bool is_tmp = name.starts_with(".tmp_");
    bool is_monitor = name.starts_with(kMonitorPrefix) && name.ends_with(kMonitorSuffix);
    if (is_tmp) {
      id = parse_hex_id(std::string_view(name).substr(5));
    } else if (is_monitor) {
      id = parse_hex_id(std::string_view(name).substr(
          kMonitorPrefix.size(), name.size() - kMonitorPrefix.size() - kMonitorSuffix.size()));
    } else {
      // A node directory without its monitor was left by a cleaner that died halfway.
      id = parse_hex_id(name);
      if (!id || detail::is_own_node(*id)) continue;
      struct stat st {};
      if (::lstat(node_monitor_file(config, name).c_str(), &st) == 0 || errno != ENOENT) continue;
      if (::lstat(node_dir(config, *id).c_str(), &st) != 0) continue;  // gone meanwhile
      if (remove_dead_node(config, *id)) {
        ++report.cleanups;
      } else {
        ++report.failed_cleanups;
      }
      continue;
    }
    if (!id || detail::is_own_node(*id)) continue;
    auto path = config.nodes_dir() / name;
    auto fd = detail::open_file(path, O_RDWR);
    if (!fd) continue;  // removed by another cleaner
    if (!lock_write(fd->get())) continue;  // alive
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || st.st_nlink == 0) continue;
    if (is_tmp) {
      (void)detail::remove_if_present(path);  // a creator died before naming its node
      continue;
    }
    // The monitor goes last: a cleaner that dies here leaves everything findable again.
    if (remove_dead_node(config, *id) && detail::remove_if_present(path)) {
      ++report.cleanups;
    } else {
      ++report.failed_cleanups;
    }
  }
  return report;
}

}  // namespace varnok_shm_ipc
