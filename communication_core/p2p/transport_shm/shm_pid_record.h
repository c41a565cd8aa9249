// Pid records and stale-resource cleanup of the shared-memory transport, and the read-only probes
// that find which live process holds a mailbox. All of it is synchronous file and /proc work.
//
// A pid record is trusted (acted on) only when its file is owned by our uid and the process it
// names runs under our uid: a file planted by someone else never stops our start or makes us act.
#pragma once

#include "communication_core/shm_ipc/config.h"
#include "varnok_util/io_error.h"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace communication_core::p2p::shm {

using varnok_util::IoError;

struct ShmPidRecord {
  std::string instance_key;
  std::string cluster_name;
  std::string shared_mem_dir;
  std::uint64_t start_ticks = 0;
  std::uint32_t pid = 0;
  bool operator==(const ShmPidRecord&) const = default;
};

struct ProcIdentity {
  std::uint64_t start_ticks = 0;
  char state = 0;
};

// (device major, device minor, inode) -> pid holding a POSIX write lock on that file.
using ProcLocksIndex = std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>, std::uint32_t>;

std::filesystem::path pids_dir(std::string_view shared_mem_dir);

// Writes the record (owner-only) under a temporary name and renames it to "pids/<pid>".
std::expected<std::filesystem::path, IoError> write_pid_file(const ShmPidRecord& record);
std::optional<ShmPidRecord> parse_shm_pid_record(std::string_view text);

std::expected<ProcIdentity, IoError> read_proc_stat_identity(std::uint32_t pid);
std::expected<std::uint64_t, IoError> read_proc_start_ticks(std::uint32_t pid);
// False when the process is gone, a zombie, or its pid now belongs to another process.
std::expected<bool, IoError> exact_proc_identity_alive(std::uint32_t pid, std::uint64_t start_ticks);
// Whether the process runs under our effective uid (false when it does not exist).
bool proc_owned_by_us(std::uint32_t pid);
// A regular file (not a link) owned by our effective uid: the only pid files a scan acts on.
bool file_owned_by_us(const std::filesystem::path& path);

// Removes the records of dead processes, refuses a live process of the same instance, then has
// the IPC layer remove dead nodes. `config` is the IPC configuration for `own.shared_mem_dir`.
std::expected<void, std::string> cleanup_stale_shm_resources(const ShmPidRecord& own,
                                                             const varnok_shm_ipc::Config& config);

std::expected<ProcLocksIndex, IoError> build_proc_locks_index();
// Parses /proc/locks text (the part of `build_proc_locks_index` that does not read the file).
ProcLocksIndex parse_proc_locks(std::string_view text);
std::expected<std::optional<std::string>, IoError> resolve_service_id_by_name(
    const std::filesystem::path& root, std::string_view service_name);
std::expected<std::vector<std::string>, IoError> find_nodes_with_service_tags(
    const std::filesystem::path& root, std::string_view service_id_a, std::string_view service_id_b);
std::expected<std::optional<std::uint32_t>, IoError> pid_holding_node_monitor_lock(
    const std::filesystem::path& root, std::string_view node_id, const ProcLocksIndex& locks);

}  // namespace communication_core::p2p::shm
