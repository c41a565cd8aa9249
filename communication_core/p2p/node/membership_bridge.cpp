#include "communication_core/p2p/node/membership_bridge.h"

#include <fmt/format.h>

namespace communication_core::node {

std::shared_ptr<ObserveHandle> MembershipClusterView::observe_handle() const {
  const auto* h = observe_.get();
  return h ? *h : nullptr;
}

std::shared_ptr<LocalIpcByteCounters> MembershipClusterView::local_ipc_byte_counters() const {
  const auto* c = local_ipc_.get();
  return c ? *c : nullptr;
}

namespace {
std::expected<void, std::string> as_text(const std::expected<void, membership::ClusterError>& r) {
  if (r) return {};
  return std::unexpected(fmt::format("{}", r.error()));
}
}  // namespace

Task<std::expected<void, std::string>> MembershipTcpMemberRecords::set_peer_accessible_ip(std::string peer_id,
                                                                                          std::string addr,
                                                                                          int64_t start_time) {
  auto write = cm_->set_peer_accessible_ip_with_start_time(std::move(peer_id), start_time, std::move(addr));
  auto r = co_await std::move(write);
  co_return as_text(r);
}

Task<std::expected<void, std::string>> MembershipTcpMemberRecords::publish_listening_port(uint16_t port) {
  auto write = cm_->set_listening_port(port);
  auto r = co_await std::move(write);
  co_return as_text(r);
}

}  // namespace communication_core::node
