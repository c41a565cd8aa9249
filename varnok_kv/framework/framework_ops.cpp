// The KV operations on the framework and the hooks of the graphs' resource nodes.
#include <chrono>
#include <string_view>

#include <boost/describe/enum_to_string.hpp>
#include <fmt/format.h>

#include "varnok_framework/panic.h"
#include "varnok_framework/runtime.h"
#include "varnok_kv/framework/framework.h"
#include "varnok_kv/master/calls.h"

namespace varnok_kv::framework {

namespace {

namespace calls = master_calls;
namespace router_msg = master_kv_router::msg_pack;
namespace lease_msg = master_lease_manager::msg_pack;
using varnok_davad_contract::NodeRole;
using varnok_davad_contract::p2p::P2pError;

enum class ClientRoute { Owner, External };

ClientRoute route_of(const Framework& fw) { return fw.is_external_mode() ? ClientRoute::External : ClientRoute::Owner; }

// The data operations of a role whose client API is not part of this build yet.
KvError client_api_missing(ClientRoute route, std::string_view operation) {
  const std::string_view module = route == ClientRoute::Owner ? "ClientKvApi" : "ExternalClientApi";
  return KvError::from_message(fmt::format("{} is not available in this build; {} cannot be served", module, operation));
}

// The master's id, or the KV error of a lookup that failed.
Task<std::expected<std::string, KvError>> find_master(Framework fw) {
  auto cluster = fw.cluster_manager_view().cluster_manager();
  auto found = co_await cluster->find_or_wait_master_node();
  if (!found) co_return std::unexpected(KvError(std::move(found.error())));
  co_return std::move(*found);
}

Task<std::expected<std::shared_ptr<const KvValueHolder>, KvError>> get_for_framework(Framework fw) {
  co_return std::unexpected(client_api_missing(route_of(fw), "kv_get"));
}

Task<std::expected<void, KvError>> put_for_framework(Framework fw, PutOptionalArgs) {
  co_return std::unexpected(client_api_missing(route_of(fw), "kv_put"));
}

Task<std::expected<bool, KvError>> is_exist_for_framework(Framework fw) {
  const ClientRoute route = route_of(fw);
  if (route == ClientRoute::Owner && !fw.register_shutdown_poller().is_running()) {
    co_return std::unexpected(KvError(ApiError::SystemShutdown{"ClientKvApi is shutting down; rejecting is_exist"}));
  }
  co_return std::unexpected(client_api_missing(route, "kv_is_exist"));
}

Task<std::expected<void, KvError>> delete_for_framework(Framework fw) {
  co_return std::unexpected(client_api_missing(route_of(fw), "kv_delete"));
}

Task<std::expected<std::uint64_t, KvError>> count_prefix_for_framework(Framework fw, std::string prefix) {
  auto found = co_await varnok_framework::timeout(calls::kCountPrefixMasterLookup, find_master(fw));
  if (!found) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(calls::kCountPrefixMasterLookup);
    co_return std::unexpected(
        KvError(P2pError(P2pError::Timeout{fmt::format("CountPrefix master lookup timed out after {} ms", limit.count())})));
  }
  if (!*found) co_return std::unexpected(std::move(found->error()));
  auto p2p = fw.p2p_view().p2p_module();
  auto answer =
      co_await calls::call(*p2p, std::move(**found), router_msg::CountPrefixReq{std::move(prefix)}, calls::kCountPrefix);
  if (!answer) co_return std::unexpected(KvError(std::move(answer.error())));
  const auto& resp = answer->serialize_part;
  if (resp.code != 0) co_return std::unexpected(KvError::from_json(static_cast<std::int32_t>(resp.code), resp.error_json));
  co_return resp.count;
}

Task<std::expected<std::uint64_t, KvError>> allocate_lease(Framework fw, std::uint64_t ttl_seconds) {
  auto master = co_await find_master(fw);
  if (!master) co_return std::unexpected(std::move(master.error()));
  auto p2p = fw.p2p_view().p2p_module();
  auto answer = co_await calls::call(*p2p, std::move(*master), lease_msg::AllocateClientLeaseReq{ttl_seconds},
                                     calls::kAllocateClientLease);
  if (!answer) co_return std::unexpected(KvError(std::move(answer.error())));
  const auto& resp = answer->serialize_part;
  if (resp.code != 0) co_return std::unexpected(KvError::from_json(static_cast<std::int32_t>(resp.code), resp.error_json));
  co_return resp.lease_id;
}

Task<std::expected<void, KvError>> keepalive_lease(Framework fw, std::uint64_t lease_id) {
  auto master = co_await find_master(fw);
  if (!master) co_return std::unexpected(std::move(master.error()));
  auto p2p = fw.p2p_view().p2p_module();
  auto answer = co_await calls::call(*p2p, std::move(*master), lease_msg::ClientLeaseKeepaliveReq{lease_id, 0},
                                     calls::kClientLeaseKeepalive);
  if (!answer) co_return std::unexpected(KvError(std::move(answer.error())));
  const auto& resp = answer->serialize_part;
  if (resp.code != 0) co_return std::unexpected(KvError::from_json(static_cast<std::int32_t>(resp.code), resp.error_json));
  co_return std::expected<void, KvError>{};
}

// The role as the hooks read it: this process's own record, through the init getter.
NodeRole self_role(const Framework& fw) { return fw.init_get_cluster_manager()->get_self_info().node_role(); }

std::string_view role_debug(NodeRole role) { return boost::describe::enum_to_string(role, "Unknown"); }

Task<InitResult> cluster_watch_check(Framework fw, std::string_view failure) {
  if (fw.init_get_cluster_manager()->is_watching()) co_return InitResult{};
  co_return std::unexpected(framework_init_generated::InitError(std::string(failure)));
}

Task<InitResult> prom_publish_check(Framework fw) {
  const NodeRole role = self_role(fw);
  if (role != NodeRole::Master) {
    varnok_framework::panic(
        fmt::format("prom_remote_write_wait_ready.publish called on unexpected role: {}", role_debug(role)));
  }
  co_return InitResult{};
}

}  // namespace

bool Framework::is_external_mode() const {
  const auto self = cluster_manager_view().cluster_manager()->get_self_info();
  const auto& metadata = self.metadata;
  const auto side_it = metadata.find("side_transfer_worker");
  const bool side = side_it != metadata.end() && side_it->second == "true";
  const bool external = metadata.contains("external_client");
  const bool client = metadata.contains("client");
  if (!side && !external && !client) {
    varnok_framework::panic("Framework role metadata missing (neither external_client nor client). Implementation bug");
  }
  return external && !side;
}

Task<std::expected<std::shared_ptr<const KvValueHolder>, KvError>> Framework::kv_get(const std::string&) const {
  return get_for_framework(*this);
}
Task<std::expected<void, KvError>> Framework::kv_put(const std::string&, std::span<const std::byte>,
                                                     PutOptionalArgs args) const {
  return put_for_framework(*this, args);
}
Task<std::expected<bool, KvError>> Framework::kv_is_exist(const std::string&) const {
  return is_exist_for_framework(*this);
}
Task<std::expected<void, KvError>> Framework::kv_delete(const std::string&) const { return delete_for_framework(*this); }
Task<std::expected<std::uint64_t, KvError>> Framework::kv_count_prefix(std::string prefix) const {
  return count_prefix_for_framework(*this, std::move(prefix));
}
Task<std::expected<std::uint64_t, KvError>> Framework::kv_allocate_lease(std::uint64_t ttl_seconds) const {
  return allocate_lease(*this, ttl_seconds);
}
Task<std::expected<void, KvError>> Framework::kv_keepalive_lease(std::uint64_t lease_id) const {
  return keepalive_lease(*this, lease_id);
}

Task<InitResult> Framework::publish_cluster_member_watch_ready() const {
  return cluster_watch_check(*this, "ClusterManager watching is not started after publisher step");
}
Task<InitResult> Framework::wait_cluster_member_watch_ready() const {
  return cluster_watch_check(*this, "ClusterManager watching is not started");
}
Task<InitResult> Framework::publish_prom_remote_write_wait_ready() const { return prom_publish_check(*this); }

}  // namespace varnok_kv::framework
