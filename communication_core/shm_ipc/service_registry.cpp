#include "communication_core/shm_ipc/service_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "varnok_util/atomic_file.h"
#include "varnok_framework/text.h"

namespace varnok_shm_ipc::detail {
namespace {

constexpr std::uint64_t kDynMagic = 0x316e79645f6b6e76ULL;  // "vnk_dyn1"
constexpr std::uint32_t kDynVersion = 1;
constexpr std::uint32_t kMaxPortsPerSide = 65536;

struct DynHeader {
  std::uint64_t magic;
  std::uint32_t version;
  std::uint32_t pattern;
  ServiceLimits limits;
  std::atomic<std::uint64_t> generation;
  std::uint32_t initialized;
  std::uint32_t reserved;
};

struct PortSlot {
  std::uint64_t used;
  UniqueId port;
  UniqueId node;
};

struct NodeSlot {
  UniqueId node;
  std::uint64_t refs;
};

size_t dyn_size(const ServiceLimits& l) {
  return sizeof(DynHeader) + sizeof(PortSlot) * (size_t{l.max_a} + l.max_b) +
         sizeof(NodeSlot) * l.max_nodes;
}

struct DynView {
  DynHeader* header;
  PortSlot* a;
  PortSlot* b;
  NodeSlot* nodes;

  explicit DynView(const Mapping& m) {
    header = m.at<DynHeader>(0);
    a = m.at<PortSlot>(sizeof(DynHeader));
    b = a + header->limits.max_a;
    nodes = reinterpret_cast<NodeSlot*>(b + header->limits.max_b);
  }
  PortSlot* side(Side s) const { return s == Side::A ? a : b; }
  std::uint32_t count(Side s) const {
    return s == Side::A ? header->limits.max_a : header->limits.max_b;
  }
  void bump() { header->generation.fetch_add(1, std::memory_order_acq_rel); }

  // Drops every port of `node` and its attachment; true when no node is attached any more.
  bool drop_node(const UniqueId& node) {
    for (Side s : {Side::A, Side::B}) {
      for (std::uint32_t i = 0; i < count(s); ++i) {
        if (side(s)[i].used != 0 && side(s)[i].node == node) side(s)[i] = PortSlot{};
      }
    }
    bool any = false;
    for (std::uint32_t i = 0; i < header->limits.max_nodes; ++i) {
      if (nodes[i].node == node) nodes[i] = NodeSlot{};
      if (!nodes[i].node.is_zero()) any = true;
    }
    bump();
    return !any;
  }
};

std::string_view pattern_name(MessagingPattern p) {
  return p == MessagingPattern::PublishSubscribe ? "publish_subscribe" : "event";
}

IpcResult<void> validate_limits(const ServiceLimits& l, MessagingPattern pattern) {
  // Subscriber indexes are bits of a 32-bit sample state word, one bit kept for loans.
  std::uint32_t max_b = pattern == MessagingPattern::PublishSubscribe ? 31 : kMaxPortsPerSide;
  if (l.max_a == 0 || l.max_a > kMaxPortsPerSide || l.max_b == 0 || l.max_b > max_b ||
      l.max_nodes == 0 || l.max_nodes > kMaxPortsPerSide ||
      (pattern == MessagingPattern::PublishSubscribe &&
       (l.subscriber_buffer == 0 || l.subscriber_buffer > 65536))) {
    return std::unexpected(IpcError{IpcErrorKind::InvalidArgument,
                                    fmt::format("service limits out of range: ports {}/{} nodes {} "
                                                "buffer {}",
                                                l.max_a, l.max_b, l.max_nodes, l.subscriber_buffer)});
  }
  return {};
}

// Never destroyed: a node may go after the process has begun to exit (a thread still running, a
// static owner destroyed later), and must still find these.
std::mutex& own_nodes_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::set<UniqueId>& own_nodes() {
  static auto* nodes = new std::set<UniqueId>;
  return *nodes;
}

// Removes both service files; the description goes first so that a half-removed service never
// looks present.
void remove_service_files(const Config& config, std::string_view service_id) {
  (void)remove_if_present(service_file(config, service_id));
  (void)remove_if_present(service_dynamic_file(config, service_id));
}

}  // namespace

NodeState::~NodeState() {
  std::error_code ec;
  std::filesystem::remove_all(node_dir(config, id), ec);
  (void)remove_if_present(node_monitor_file(config, id.to_hex()));
  unregister_own_node(id);
}

bool is_own_node(const UniqueId& node) {
  std::lock_guard lock(own_nodes_mutex());
  return own_nodes().contains(node);
}

void register_own_node(const UniqueId& node) {
  std::lock_guard lock(own_nodes_mutex());
  own_nodes().insert(node);
}

void unregister_own_node(const UniqueId& node) {
  std::lock_guard lock(own_nodes_mutex());
  own_nodes().erase(node);
}

IpcResult<std::shared_ptr<ServiceState>> ServiceState::open(std::shared_ptr<NodeState> node,
                                                            const ServiceName& name,
                                                            MessagingPattern pattern,
                                                            const ServiceLimits* create) {
  if (create != nullptr) {
    if (auto v = validate_limits(*create, pattern); !v) return std::unexpected(v.error());
  }
  const Config& config = node->config;
  std::shared_ptr<ServiceState> svc(new ServiceState());
  svc->node_ = node;
  svc->name_ = name;
  svc->pattern_ = pattern;
  svc->service_id_ = service_id_for(pattern, name);
  auto dyn_path = service_dynamic_file(config, svc->service_id_);

  // A service removed between our open and our lock leaves us an unlinked file: retry.
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto fd = open_file(dyn_path, create != nullptr ? (O_RDWR | O_CREAT) : O_RDWR);
    if (!fd) return std::unexpected(fd.error());
    FlockGuard lock(fd->get(), true);
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
      return std::unexpected(IpcError::from_errno(errno, "fstat", dyn_path.string()));
    }
    if (st.st_nlink == 0) continue;
    if (st.st_uid != ::geteuid()) {
      return std::unexpected(IpcError{IpcErrorKind::PermissionDenied,
                                      fmt::format("{} is not owned by us", dyn_path.string())});
    }
    bool fresh = st.st_size < static_cast<off_t>(sizeof(DynHeader));
    if (!fresh) {
      auto map = map_whole(fd->get(), dyn_path, sizeof(DynHeader));
      if (!map) return std::unexpected(map.error());
      auto* h = map->at<DynHeader>(0);
      fresh = h->initialized == 0;  // its creator died before finishing
      if (!fresh) {
        if (h->magic != kDynMagic || h->version != kDynVersion ||
            h->pattern != static_cast<std::uint32_t>(pattern) ||
            !validate_limits(h->limits, pattern) || map->size() != dyn_size(h->limits)) {
          return std::unexpected(IpcError{IpcErrorKind::Corrupted,
                                          fmt::format("bad service registry {}", dyn_path.string())});
        }
        if (create != nullptr && h->limits != *create) {
          return std::unexpected(IpcError{
              IpcErrorKind::IncompatibleService,
              fmt::format("service {} exists with other settings", varnok_framework::quoted(name.as_str()))});
        }
        svc->limits_ = h->limits;
        svc->map_ = std::move(*map);
      }
    }
    if (fresh) {
      if (create == nullptr) {
        return std::unexpected(IpcError{IpcErrorKind::DoesNotExist,
                                        fmt::format("service {} does not exist", varnok_framework::quoted(name.as_str()))});
      }
      size_t size = dyn_size(*create);
      if (::ftruncate(fd->get(), 0) != 0 || ::ftruncate(fd->get(), static_cast<off_t>(size)) != 0) {
        return std::unexpected(IpcError::from_errno(errno, "ftruncate", dyn_path.string()));
      }
      auto map = map_whole(fd->get(), dyn_path, size);
      if (!map) return std::unexpected(map.error());
      auto* h = map->at<DynHeader>(0);
      h->magic = kDynMagic;
      h->version = kDynVersion;
      h->pattern = static_cast<std::uint32_t>(pattern);
      h->limits = *create;
      auto described = varnok_util::write_file_atomic(
          service_file(config, svc->service_id_),
          fmt::format("service_id = \"{}\"\nservice_name = \"{}\"\npattern = \"{}\"\n",
                      svc->service_id_, name.as_str(), pattern_name(pattern)));
      if (!described) {
        const auto& e = described.error();
        return std::unexpected(IpcError::from_errno(e.err, e.op, e.path));
      }
      h->initialized = 1;
      svc->limits_ = *create;
      svc->map_ = std::move(*map);
    }

    // Attach the node: the tag goes first so that a crash never leaves an untagged attachment.
    auto tag = service_tag_file(config, node->id, svc->service_id_);
    auto tag_fd = open_file(tag, O_WRONLY | O_CREAT);
    if (!tag_fd) return std::unexpected(tag_fd.error());
    DynView view(svc->map_);
    NodeSlot* free_slot = nullptr;
    NodeSlot* mine = nullptr;
    for (std::uint32_t i = 0; i < view.header->limits.max_nodes; ++i) {
      if (view.nodes[i].node == node->id) mine = &view.nodes[i];
      if (view.nodes[i].node.is_zero() && free_slot == nullptr) free_slot = &view.nodes[i];
    }
    if (mine == nullptr) {
      if (free_slot == nullptr) {
        return std::unexpected(IpcError{IpcErrorKind::ExceedsMaxNodes,
                                        fmt::format("service {} has its maximum of {} nodes",
                                                    varnok_framework::quoted(name.as_str()), view.header->limits.max_nodes)});
      }
      mine = free_slot;
      mine->node = node->id;
      mine->refs = 0;
    }
    mine->refs += 1;
    view.bump();
    svc->fd_ = std::move(*fd);
    return svc;
  }
  return std::unexpected(IpcError{IpcErrorKind::Io,
                                  fmt::format("service {} keeps vanishing", varnok_framework::quoted(name.as_str()))});
}

ServiceState::~ServiceState() {
  if (!fd_) return;
  const Config& config = node_->config;
  bool empty = false;
  {
    FlockGuard lock(fd_.get(), true);
    DynView view(map_);
    bool detached = false;
    bool any = false;
    for (std::uint32_t i = 0; i < limits_.max_nodes; ++i) {
      if (view.nodes[i].node == node_->id && --view.nodes[i].refs == 0) {
        view.nodes[i] = NodeSlot{};
        detached = true;
      }
      if (!view.nodes[i].node.is_zero()) any = true;
    }
    view.bump();
    if (detached) (void)remove_if_present(service_tag_file(config, node_->id, service_id_));
    empty = !any;
    if (empty) remove_service_files(config, service_id_);
  }
}

IpcResult<std::uint32_t> ServiceState::register_port(Side side, const UniqueId& port) {
  std::lock_guard guard(mu_);
  FlockGuard lock(fd_.get(), true);
  DynView view(map_);
  for (std::uint32_t i = 0; i < view.count(side); ++i) {
    if (view.side(side)[i].used == 0) {
      view.side(side)[i] = PortSlot{1, port, node_->id};
      view.bump();
      return i;
    }
  }
  IpcErrorKind kind;
  if (pattern_ == MessagingPattern::PublishSubscribe) {
    kind = side == Side::A ? IpcErrorKind::ExceedsMaxSupportedPublishers
                           : IpcErrorKind::ExceedsMaxSupportedSubscribers;
  } else {
    kind = side == Side::A ? IpcErrorKind::ExceedsMaxSupportedNotifiers
                           : IpcErrorKind::ExceedsMaxSupportedListeners;
  }
  return std::unexpected(IpcError{kind, fmt::format("service {} has its maximum of {} ports",
                                                    varnok_framework::quoted(name_.as_str()), view.count(side))});
}

void ServiceState::unregister_port(Side side, std::uint32_t index) {
  std::lock_guard guard(mu_);
  FlockGuard lock(fd_.get(), true);
  DynView view(map_);
  if (index < view.count(side)) view.side(side)[index] = PortSlot{};
  view.bump();
}

std::uint64_t ServiceState::generation() const {
  return map_.at<DynHeader>(0)->generation.load(std::memory_order_acquire);
}

std::vector<PortInfo> ServiceState::ports(Side side) {
  std::lock_guard guard(mu_);
  FlockGuard lock(fd_.get(), false);
  DynView view(map_);
  std::vector<PortInfo> out;
  for (std::uint32_t i = 0; i < view.count(side); ++i) {
    const PortSlot& s = view.side(side)[i];
    if (s.used != 0) out.push_back(PortInfo{i, s.port, s.node});
  }
  return out;
}

std::filesystem::path ServiceState::port_segment(const UniqueId& node, const UniqueId& port,
                                                 std::string_view ext) const {
  return node_dir(node_->config, node) / fmt::format("{}_{}.{}", service_id_, port.to_hex(), ext);
}

IpcResult<void> detach_dead_node(const Config& config, std::string_view service_id,
                                 const UniqueId& node) {
  auto dyn_path = service_dynamic_file(config, service_id);
  auto fd = open_file(dyn_path, O_RDWR);
  if (!fd) {
    if (fd.error().kind == IpcErrorKind::DoesNotExist) return {};
    return std::unexpected(fd.error());
  }
  FlockGuard lock(fd->get(), true);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(IpcError::from_errno(errno, "fstat", dyn_path.string()));
  }
  if (st.st_nlink == 0 || st.st_size < static_cast<off_t>(sizeof(DynHeader))) return {};
  auto map = map_whole(fd->get(), dyn_path, sizeof(DynHeader));
  if (!map) return std::unexpected(map.error());
  auto* h = map->at<DynHeader>(0);
  if (h->initialized == 0) return {};
  if (h->magic != kDynMagic || map->size() != dyn_size(h->limits)) {
    return std::unexpected(
        IpcError{IpcErrorKind::Corrupted, fmt::format("bad service registry {}", dyn_path.string())});
  }
  DynView view(*map);
  if (view.drop_node(node)) remove_service_files(config, service_id);
  return {};
}

}  // namespace varnok_shm_ipc::detail
