#include "communication_core/membership/etcd_ops.h"

#include "communication_core/membership/membership_log.h"
#include "varnok_framework/runtime.h"

namespace communication_core::membership {

std::chrono::milliseconds linear_retry_delay(int attempt) {
  return std::chrono::milliseconds(std::min(200 * attempt, 2000));
}

std::string etcd_debug(const etcd::EtcdError& error) { return error.chain(); }

Task<etcd::Result<etcd::Client>> connect_etcd_client_with_status_probe(std::vector<std::string> endpoints,
                                                                      std::chrono::nanoseconds timeout) {
  auto client = etcd::Client::connect(endpoints);
  if (!client) co_return std::unexpected(std::move(client).error());
  // The channel connects lazily; a count-only read proves that a member answers.
  std::string probe_key(1, '\0');
  auto options = etcd::RangeOptions().with_count_only();
  auto probe = co_await varnok_framework::timeout(timeout, client->range(std::move(probe_key), std::move(options)));
  if (!probe) {
    co_return std::unexpected(etcd::EtcdError(
        etcd::EtcdErrorKind::Message, fmt::format("status probe timed out after {}: endpoints={}",
                                                  debug_duration(timeout),
                                                  varnok_davad_contract::debug_string_list(endpoints))));
  }
  if (!*probe) co_return std::unexpected(std::move(*probe).error());
  co_return std::move(*client);
}

Task<std::expected<etcd::Client, ClusterError>> connect_etcd_client_with_retries(
    const std::vector<std::string>& endpoints) {
  std::string last_error;
  for (int attempt = 1; attempt <= kEtcdConnectAttempts; ++attempt) {
    auto client = co_await connect_etcd_client_with_status_probe(endpoints, kEtcdStepTimeout);
    if (client) co_return std::move(*client);
    last_error = fmt::format("connect etcd failed (attempt {}/{}): {}", attempt, kEtcdConnectAttempts,
                             etcd_debug(client.error()));
    VARNOK_WARN(kLogTarget, "{}", last_error);
    co_await varnok_framework::sleep_for(linear_retry_delay(attempt));
  }
  co_return std::unexpected(ClusterError::etcd_connection(
      endpoints, last_error.empty() ? "connect etcd failed without error message" : last_error));
}

bool is_retryable_member_delete_error(const etcd::EtcdError& error) {
  if (error.is_reconnectable()) return true;
  // The server's own request timeout may come with any status; its text is the only mark.
  const etcd::EtcdError& root = error.root_cause();
  return root.kind() == etcd::EtcdErrorKind::Rpc && root.message().find("request timed out") != std::string::npos;
}

bool is_transient_etcd_error(const etcd::EtcdError& error) { return is_retryable_member_delete_error(error); }

}  // namespace communication_core::membership
