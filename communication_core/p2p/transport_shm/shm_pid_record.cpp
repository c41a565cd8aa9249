#include "communication_core/p2p/transport_shm/shm_pid_record.h"

#include "communication_core/shm_ipc/node.h"
#include "varnok_davad_contract/membership/text_util.h"
#include "varnok_util/log/log.h"
#include "varnok_framework/text.h"
#include "varnok_util/atomic_file.h"
#include "varnok_util/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/std.h>

namespace communication_core::p2p::shm {
namespace {

namespace tu = varnok_davad_contract::text_util;

template <class T, class E>
std::optional<T> to_optional(const std::expected<T, E>& parsed) {
  return parsed ? std::optional<T>(*parsed) : std::nullopt;
}

IoError errno_error(int err, std::string_view what) {
  return IoError::from_errno(err, fmt::format("{}: {}", what, std::strerror(err)));
}

IoError invalid_data(std::string message) {
  return IoError::of(std::errc::invalid_argument, std::move(message));
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view s) {
  std::uint32_t v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::expected<void, IoError> ensure_pids_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_error(errno, dir.string()));
  }
  return {};
}

}  // namespace

std::filesystem::path pids_dir(std::string_view shared_mem_dir) {
  return std::filesystem::path(std::string(shared_mem_dir)) / "pids";
}

std::expected<std::filesystem::path, IoError> write_pid_file(const ShmPidRecord& record) {
  auto dir = pids_dir(record.shared_mem_dir);
  if (auto r = ensure_pids_dir(dir); !r) return std::unexpected(r.error());
  std::string content =
      fmt::format("pid={}\nstart_ticks={}\ninstance_key={}\ncluster_name={}\nshared_mem_dir={}\n",
                  record.pid, record.start_ticks, record.instance_key, record.cluster_name,
                  record.shared_mem_dir);
  auto final_path = dir / fmt::format("{}", record.pid);
  auto written = varnok_util::write_file_atomic(final_path, content);
  if (!written) return std::unexpected(errno_error(written.error().err, written.error().path));
  return final_path;
}

std::optional<ShmPidRecord> parse_shm_pid_record(std::string_view text) {
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> start_ticks;
  std::optional<std::string> instance_key, cluster_name, shared_mem_dir;
  for (std::string_view raw : lines_of(text)) {
    std::string_view line = varnok_framework::trim(raw);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = varnok_framework::trim(line.substr(0, eq));
    std::string_view value = varnok_framework::trim(line.substr(eq + 1));
    if (key == "pid") {
      pid = to_optional(tu::parse_unsigned<std::uint32_t>(value));
    } else if (key == "start_ticks") {
      start_ticks = to_optional(tu::parse_unsigned<std::uint64_t>(value));
    } else if (key == "instance_key") {
      instance_key = std::string(value);
    } else if (key == "cluster_name") {
      cluster_name = std::string(value);
    } else if (key == "shared_mem_dir") {
      shared_mem_dir = std::string(value);
    }
  }
  if (!pid || !start_ticks || !instance_key || !cluster_name || !shared_mem_dir) return std::nullopt;
  return ShmPidRecord{*instance_key, *cluster_name, *shared_mem_dir, *start_ticks, *pid};
}

std::expected<ProcIdentity, IoError> read_proc_stat_identity(std::uint32_t pid) {
  auto text = varnok_util::read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::unexpected(text.error());
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::unexpected(invalid_data("invalid /proc/<pid>/stat"));
  auto fields = split_ws(std::string_view(*text).substr(close + 1));
  if (fields.size() < 20) return std::unexpected(invalid_data("short /proc/<pid>/stat"));
  if (fields[0].empty()) return std::unexpected(invalid_data("missing process state"));
  std::uint64_t ticks = 0;
  auto [p, ec] = std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), ticks);
  if (ec != std::errc() || p != fields[19].data() + fields[19].size()) {
    std::string_view why = ec == std::errc::result_out_of_range
                               ? "number too large to fit in target type"
                               : "invalid digit found in string";
    return std::unexpected(invalid_data(fmt::format("parse starttime ticks failed: {}", why)));
  }
  return ProcIdentity{ticks, fields[0][0]};
}

std::expected<std::uint64_t, IoError> read_proc_start_ticks(std::uint32_t pid) {
  auto id = read_proc_stat_identity(pid);
  if (!id) return std::unexpected(id.error());
  return id->start_ticks;
}

std::expected<bool, IoError> exact_proc_identity_alive(std::uint32_t pid, std::uint64_t start_ticks) {
  auto id = read_proc_stat_identity(pid);
  if (!id) {
    if (id.error().is_not_found()) return false;
    return std::unexpected(id.error());
  }
  if (id->state == 'Z') return false;
  return id->start_ticks == start_ticks;
}

bool file_owned_by_us(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool proc_owned_by_us(std::uint32_t pid) {
  struct stat st {};
  return ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

std::expected<void, std::string> cleanup_stale_shm_resources(const ShmPidRecord& own,
                                                             const varnok_shm_ipc::Config& config) {
  auto dir = pids_dir(own.shared_mem_dir);
  if (auto r = ensure_pids_dir(dir); !r) {
    return std::unexpected(fmt::format("create pids dir failed: dir={}, err={}", varnok_framework::quoted(dir.string()), r.error()));
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    return std::unexpected(fmt::format("read pids dir failed: dir={}, err={}", varnok_framework::quoted(dir.string()), ec.message()));
  }
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      return std::unexpected(
          fmt::format("read pids dir entry failed: dir={}, err={}", varnok_framework::quoted(dir.string()), ec.message()));
    }
    const auto path = it->path();
    std::string name = path.filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto pid = tu::parse_unsigned<std::uint32_t>(name);
    if (!pid || *pid == own.pid) continue;
    // Someone else's file is never acted on: it cannot stop our start or name a process for us.
    if (!file_owned_by_us(path)) continue;
    auto content = varnok_util::read_file(path.string());
    if (!content) {
      // Another process starting on this directory removed it since the listing.
      if (content.error().is_not_found()) continue;
      return std::unexpected(
          fmt::format("read pid file failed: path={}, err={}", varnok_framework::quoted(path.string()), content.error()));
    }
    auto record = parse_shm_pid_record(*content);
    if (!record) {
      auto id = read_proc_stat_identity(*pid);
      if (!id && !id.error().is_not_found()) {
        return std::unexpected(
            fmt::format("read /proc identity failed: pid={}, err={}", *pid, id.error()));
      }
      if (id && id->state != 'Z' && proc_owned_by_us(*pid)) {
        return std::unexpected(fmt::format("malformed pid file: path={}, content_len={}",
                                           varnok_framework::quoted(path.string()), content->size()));
      }
      if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(fmt::format("remove stale malformed pid file failed: path={}, err={}",
                                           varnok_framework::quoted(path.string()), std::strerror(errno)));
      }
      VARNOK_WARN("communication_core::p2p::transport_shm", "removed stale malformed shm pid file: path={} content_len={}",
                  varnok_framework::quoted(path.string()), content->size());
      continue;
    }
    if (record->cluster_name != own.cluster_name || record->shared_mem_dir != own.shared_mem_dir) {
      continue;
    }
    // The record names its pid by file name; a record whose content names another pid is judged
    // by the file name, which is what a later start would look up.
    auto alive = exact_proc_identity_alive(*pid, record->start_ticks);
    if (!alive) {
      return std::unexpected(
          fmt::format("read /proc identity failed: pid={}, err={}", *pid, alive.error()));
    }
    if (*alive && proc_owned_by_us(*pid)) {
      if (record->instance_key == own.instance_key) {
        return std::unexpected(fmt::format(
            "shm pid conflict: a live process with the same instance_key already exists. This is "
            "an ops-layer singleton violation — the previous instance must be terminated before "
            "starting a new one. conflicting_pid={} instance_key={} cluster={} shm_dir={} "
            "pidfile={}",
            *pid, own.instance_key, own.cluster_name, own.shared_mem_dir, varnok_framework::quoted(path.string())));
      }
      continue;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(fmt::format("remove stale pid file failed: path={}, err={}",
                                         varnok_framework::quoted(path.string()), std::strerror(errno)));
    }
  }
  auto report = varnok_shm_ipc::cleanup_dead_nodes(config);
  if (report.cleanups != 0 || report.failed_cleanups != 0) {
    VARNOK_WARN("communication_core::p2p::transport_shm",
        "shm startup cleanup: dead_node cleanups={} failed_cleanups={} self={} cluster={} dir={}",
        report.cleanups, report.failed_cleanups, own.instance_key, own.cluster_name,
        own.shared_mem_dir);
  }
  return {};
}

ProcLocksIndex parse_proc_locks(std::string_view text) {
  ProcLocksIndex index;
  for (std::string_view line : lines_of(text)) {
    auto f = split_ws(line);
    if (f.size() < 6 || f[1] != "POSIX" || f[3] != "WRITE") continue;
    auto pid = tu::parse_unsigned<std::uint32_t>(f[4]);
    std::string_view id = f[5];
    size_t c1 = id.find(':');
    size_t c2 = c1 == std::string_view::npos ? c1 : id.find(':', c1 + 1);
    if (!pid || c2 == std::string_view::npos) continue;
    auto major = parse_hex_u32(id.substr(0, c1));
    auto minor = parse_hex_u32(id.substr(c1 + 1, c2 - c1 - 1));
    std::uint64_t inode = 0;
    std::string_view ino = id.substr(c2 + 1);
    auto [p, ec] = std::from_chars(ino.data(), ino.data() + ino.size(), inode);
    if (!major || !minor || ino.empty() || ec != std::errc() || p != ino.data() + ino.size()) continue;
    index[{*major, *minor, inode}] = *pid;
  }
  return index;
}

std::expected<ProcLocksIndex, IoError> build_proc_locks_index() {
  auto text = varnok_util::read_file("/proc/locks");
  if (!text) return std::unexpected(text.error());
  return parse_proc_locks(*text);
}

std::expected<std::optional<std::string>, IoError> resolve_service_id_by_name(
    const std::filesystem::path& root, std::string_view service_name) {
  auto dir = root / "services";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::optional<std::string>();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".service") continue;
    auto text = varnok_util::read_file(it->path().string());
    if (!text) continue;
    std::optional<std::string> id, name;
    for (std::string_view raw : lines_of(*text)) {
      std::string_view line = varnok_framework::trim(raw);
      if (line.size() <= 13 || line.back() != '"') continue;
      if (line.starts_with("service_id = \"") && line.size() > 14) {
        id = std::string(line.substr(14, line.size() - 15));
      } else if (line.starts_with("service_name = \"") && line.size() > 16) {
        name = std::string(line.substr(16, line.size() - 17));
      }
    }
    if (name && *name == service_name) return id;
  }
  if (ec) return std::unexpected(errno_error(ec.value(), dir.string()));
  return std::optional<std::string>();
}

std::expected<std::vector<std::string>, IoError> find_nodes_with_service_tags(
    const std::filesystem::path& root, std::string_view service_id_a, std::string_view service_id_b) {
  auto dir = root / "nodes";
  std::vector<std::string> out;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    bool is_dir = it->is_directory(ec);
    if (ec) break;
    if (!is_dir) continue;
    struct stat tag {};
    auto a = it->path() / fmt::format("shm_{}.service_tag", service_id_a);
    auto b = it->path() / fmt::format("shm_{}.service_tag", service_id_b);
    if (::stat(a.c_str(), &tag) == 0 && ::stat(b.c_str(), &tag) == 0) {
      out.push_back(it->path().filename().string());
    }
  }
  if (ec) return std::unexpected(errno_error(ec.value(), dir.string()));
  return out;
}

std::expected<std::optional<std::uint32_t>, IoError> pid_holding_node_monitor_lock(
    const std::filesystem::path& root, std::string_view node_id, const ProcLocksIndex& locks) {
  auto path = root / "nodes" / fmt::format("shm_{}.node_monitor", node_id);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::uint32_t>();
    return std::unexpected(errno_error(errno, path.string()));
  }
  auto found = locks.find({major(st.st_dev), minor(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  if (found == locks.end()) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(found->second);
}

}  // namespace communication_core::p2p::shm
