#include "communication_core/membership/fencing.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/std.h>

#include "communication_core/membership/membership_log.h"
#include "varnok_davad_contract/membership/text_util.h"
#include "varnok_framework/runtime.h"
#include "varnok_framework/text.h"
#include "varnok_util/read_file.h"

namespace communication_core::membership {

namespace {

namespace shm = communication_core::p2p::shm;
namespace fs = std::filesystem;

std::string pids_list(const std::vector<ShmPidRecord>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", records[i].pid);
  return out + "]";
}

ClusterError registration_error(std::string text) { return ClusterError::member_registration(std::move(text)); }

}  // namespace

std::expected<std::vector<ShmPidRecord>, ClusterError> collect_live_same_instance_shm_pid_records(
    const std::string& member_id, const std::string& cluster_name, const std::string& local_ipc_root,
    std::uint32_t own_pid) {
  const fs::path dir = shm::pids_dir(local_ipc_root);
  std::error_code ec;
  if (!fs::exists(dir, ec) || ec) return std::vector<ShmPidRecord>{};
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return std::unexpected(registration_error(
        fmt::format("Read same-instance shm pid dir failed: dir={}, err={}", varnok_framework::quoted(dir.string()), ec.message())));
  }
  std::vector<ShmPidRecord> live;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return std::unexpected(registration_error(
          fmt::format("Read same-instance shm pid dir entry failed: dir={}, err={}", varnok_framework::quoted(dir.string()), ec.message())));
    }
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    auto file_pid = varnok_davad_contract::text_util::parse_unsigned<std::uint32_t>(name);
    if (name.empty() || name.front() == '+' || !file_pid || *file_pid == own_pid) continue;
    // Records of other users are never trusted, whatever they say.
    if (!shm::file_owned_by_us(path)) continue;
    auto read = varnok_util::read_file(path.string());
    if (!read) {
      if (read.error().is_not_found()) continue;
      return std::unexpected(registration_error(fmt::format("Read same-instance shm pid file failed: path={}, err={}",
                                                            varnok_framework::quoted(path.string()),
                                                            read.error().code.message())));
    }
    const std::string content = std::move(*read);
    auto record = shm::parse_shm_pid_record(content);
    if (!record) {
      auto identity = shm::read_proc_stat_identity(*file_pid);
      if (!identity && !identity.error().is_not_found()) {
        return std::unexpected(registration_error(fmt::format(
            "Read /proc identity for malformed same-instance pid failed: pid={}, err={}", *file_pid, identity.error())));
      }
      if (!identity || identity->state == 'Z') {
        if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
          return std::unexpected(registration_error(fmt::format(
              "Remove stale malformed same-instance shm pid file failed: path={}, err={}", varnok_framework::quoted(path.string()), ec.message())));
        }
        VARNOK_WARN(kLogTarget,
                    "removed stale malformed same-instance shm pid file during member registration: path={} "
                    "content_len={}",
                    varnok_framework::quoted(path.string()), content.size());
        continue;
      }
      return std::unexpected(registration_error(fmt::format(
          "Malformed same-instance shm pid file: path={}, content_len={}", varnok_framework::quoted(path.string()), content.size())));
    }
    if (record->instance_key != member_id || record->cluster_name != cluster_name ||
        record->shared_mem_dir != local_ipc_root) {
      continue;
    }
    auto alive = shm::exact_proc_identity_alive(record->pid, record->start_ticks);
    if (!alive) {
      return std::unexpected(registration_error(fmt::format(
          "Read /proc identity for same-instance pid failed: pid={}, err={}", record->pid, alive.error())));
    }
    if (*alive && shm::proc_owned_by_us(record->pid)) live.push_back(std::move(*record));
  }
  std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return live;
}

std::expected<bool, ClusterError> exact_shm_pid_record_alive(const ShmPidRecord& record) {
  auto alive = shm::exact_proc_identity_alive(record.pid, record.start_ticks);
  if (!alive) {
    return std::unexpected(registration_error(fmt::format(
        "Read /proc identity during same-instance fence failed: pid={}, err={}", record.pid, alive.error())));
  }
  return *alive;
}

std::expected<bool, ClusterError> send_signal_to_exact_shm_pid_record(const ShmPidRecord& record, int signal) {
  auto alive = exact_shm_pid_record_alive(record);
  if (!alive) return std::unexpected(std::move(alive).error());
  if (!*alive || !shm::proc_owned_by_us(record.pid)) return false;
  if (::kill(static_cast<pid_t>(record.pid), signal) == 0) return true;
  if (errno == ESRCH) return false;
  return std::unexpected(registration_error(fmt::format("Send signal during same-instance fence failed: pid={} signal={} err={}",
                                                        record.pid, signal, std::strerror(errno))));
}

varnok_framework::Task<std::expected<bool, ClusterError>> wait_exact_shm_pid_record_exit(
    ShmPidRecord record, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto alive = exact_shm_pid_record_alive(record);
    if (!alive) co_return std::unexpected(std::move(alive).error());
    if (!*alive) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await varnok_framework::sleep_for(kFencePollInterval);
  }
}

std::optional<bool> recorded_pid_alive(const std::optional<std::string>& pid_text) {
  if (!pid_text) return std::nullopt;
  auto pid = varnok_davad_contract::text_util::parse_unsigned<std::uint32_t>(*pid_text);
  if (!pid) return std::nullopt;
  auto identity = shm::read_proc_stat_identity(*pid);
  if (!identity) return identity.error().is_not_found() ? std::optional<bool>(false) : std::nullopt;
  return identity->state != 'Z';
}

varnok_framework::Task<std::expected<void, ClusterError>> fence_same_instance_local_ipc_processes(
    std::string member_id, std::string cluster_name, std::string local_ipc_root) {
  auto records = collect_live_same_instance_shm_pid_records(member_id, cluster_name, local_ipc_root,
                                                            static_cast<std::uint32_t>(::getpid()));
  if (!records) co_return std::unexpected(std::move(records).error());
  if (records->empty()) co_return std::expected<void, ClusterError>{};
  VARNOK_WARN(kLogTarget,
              "member registration succeeded while prior same-instance local IPC processes are still alive; "
              "fencing old runtime before transport startup: self={} cluster={} dir={} old_pids={}",
              member_id, cluster_name, local_ipc_root, pids_list(*records));
  for (const auto& record : *records) {
    auto sent = send_signal_to_exact_shm_pid_record(record, SIGTERM);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    if (*sent) {
      VARNOK_INFO(kLogTarget,
                  "sent SIGTERM to prior same-instance process after member registration: self={} cluster={} "
                  "dir={} old_pid={} old_start_ticks={}",
                  member_id, cluster_name, local_ipc_root, record.pid, record.start_ticks);
    }
    auto exited = co_await wait_exact_shm_pid_record_exit(record, kFenceExitWait);
    if (!exited) co_return std::unexpected(std::move(exited).error());
    if (*exited) continue;
    VARNOK_WARN(kLogTarget,
                "prior same-instance process did not exit after SIGTERM; escalating to SIGKILL: self={} cluster={} "
                "dir={} old_pid={} old_start_ticks={}",
                member_id, cluster_name, local_ipc_root, record.pid, record.start_ticks);
    auto killed = send_signal_to_exact_shm_pid_record(record, SIGKILL);
    if (!killed) co_return std::unexpected(std::move(killed).error());
    exited = co_await wait_exact_shm_pid_record_exit(record, kFenceExitWait);
    if (!exited) co_return std::unexpected(std::move(exited).error());
    if (!*exited) {
      co_return std::unexpected(registration_error(fmt::format(
          "Prior same-instance process still alive after fencing: self={} cluster={} dir={} old_pid={} "
          "old_start_ticks={}",
          member_id, cluster_name, local_ipc_root, record.pid, record.start_ticks)));
    }
  }
  co_return std::expected<void, ClusterError>{};
}

}  // namespace communication_core::membership
