// Same-instance fencing: finds live earlier processes of this node (same member id, cluster and
// local IPC root) through the shared-memory transport's pid records and ends them, SIGTERM first,
// SIGKILL after 5 seconds. Only records in files owned by our uid, naming processes of our uid,
// are acted on: a planted file never makes a node signal a foreign process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "communication_core/p2p/transport_shm/shm_pid_record.h"
#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_framework/task.h"

namespace communication_core::membership {

using varnok_davad_contract::ClusterError;
using ShmPidRecord = communication_core::p2p::shm::ShmPidRecord;

inline constexpr auto kFenceExitWait = std::chrono::seconds(5);
inline constexpr auto kFencePollInterval = std::chrono::milliseconds(100);

std::expected<std::vector<ShmPidRecord>, ClusterError> collect_live_same_instance_shm_pid_records(
    const std::string& member_id, const std::string& cluster_name, const std::string& local_ipc_root,
    std::uint32_t own_pid);

std::expected<bool, ClusterError> exact_shm_pid_record_alive(const ShmPidRecord& record);
// False when the exact process is gone (or not ours); true when the signal was delivered.
std::expected<bool, ClusterError> send_signal_to_exact_shm_pid_record(const ShmPidRecord& record, int signal);
varnok_framework::Task<std::expected<bool, ClusterError>> wait_exact_shm_pid_record_exit(
    ShmPidRecord record, std::chrono::nanoseconds timeout);

// Yes / no / undetermined (nullopt) for the "pid" metadata text of a member record.
std::optional<bool> recorded_pid_alive(const std::optional<std::string>& pid_text);

// Ends every live earlier process of this instance; fails when one survives SIGKILL.
varnok_framework::Task<std::expected<void, ClusterError>> fence_same_instance_local_ipc_processes(
    std::string member_id, std::string cluster_name, std::string local_ipc_root);

}  // namespace communication_core::membership
