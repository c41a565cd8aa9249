// etcd steps of the membership core: a connect proved by a request, the retried connect of
// construction, and the classification of transient etcd failures.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_framework/etcd/client.h"
#include "varnok_framework/task.h"
#include "varnok_framework/text.h"

namespace communication_core::membership {

using varnok_davad_contract::ClusterError;
using varnok_framework::Task;
namespace etcd = varnok_framework::etcd;

inline constexpr auto kEtcdStepTimeout = std::chrono::seconds(10);
inline constexpr int kEtcdConnectAttempts = 10;

// Linear capped back-off: min(200 × attempt, 2000) ms.
std::chrono::milliseconds linear_retry_delay(int attempt);

using varnok_framework::debug_duration;

// Builds a client and proves the connection with one cheap read, bounded by `timeout`.
Task<etcd::Result<etcd::Client>> connect_etcd_client_with_status_probe(std::vector<std::string> endpoints,
                                                                      std::chrono::nanoseconds timeout);

// Up to ten attempts with the linear back-off; EtcdConnection after the last one.
Task<std::expected<etcd::Client, ClusterError>> connect_etcd_client_with_retries(
    const std::vector<std::string>& endpoints);

// I/O or transport failures, UNAVAILABLE, DEADLINE_EXCEEDED, and any status whose message says
// "request timed out".
bool is_retryable_member_delete_error(const etcd::EtcdError& error);
bool is_transient_etcd_error(const etcd::EtcdError& error);

// The debug form of an etcd error used in membership messages (the whole cause chain).
std::string etcd_debug(const etcd::EtcdError& error);

}  // namespace communication_core::membership
