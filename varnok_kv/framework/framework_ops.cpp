// The KV operations on the framework and the hooks of the graphs' resource nodes.
#include <chrono>
#include <string_view>

#include <boost/describe/enum_to_string.hpp>
#include <fmt/format.h>

#include "varnok_framework/overloaded.h"
#include "varnok_framework/panic.h"
#include "varnok_framework/runtime.h"
#include "varnok_kv/client_kv_api/client_kv_api.h"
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

// The data operations of the external client, whose API is not part of this build yet.
KvError external_api_missing(std::string_view operation) {
  return KvError::from_message(
      fmt::format("ExternalClientApi is not available in this build; {} cannot be served", operation));
}

// The master's id, or the KV error of a lookup that failed.
Task<std::expected<std::string, KvError>> find_master(Framework fw) {
  auto cluster = fw.cluster_manager_view().cluster_manager();
  auto found = co_await cluster->find_or_wait_master_node();
  if (!found) co_return std::unexpected(KvError(std::move(found.error())));
  co_return std::move(*found);
}

using client_kv_api::GetOutcome;

KvGetResultWithSource with_source(std::shared_ptr<const KvValueHolder> holder, GetSourceKind source) {
  KvGetResultWithSource out;
  out.holder = std::move(holder);
  out.source = source;
  return out;
}

std::optional<KvGetResultWithSource> get_result(GetOutcome outcome) {
  return std::visit(
      varnok_framework::Overloaded{
          [](client_kv_api::GetFetched& got) -> std::optional<KvGetResultWithSource> {
            return with_source(std::move(got.holder), got.source_kind);
          },
          [](client_kv_api::GetCacheHit& hit) -> std::optional<KvGetResultWithSource> {
            return with_source(std::move(hit.holder), GetSourceKind::Memory);
          },
          [](client_kv_api::GetNotFound&) -> std::optional<KvGetResultWithSource> { return std::nullopt; },
      },
      outcome);
}

Task<std::expected<std::optional<KvGetResultWithSource>, KvError>> get_for_framework(Framework fw, std::string key) {
  if (route_of(fw) == ClientRoute::External) co_return std::unexpected(external_api_missing("kv_get"));
  auto api = fw.client_kv_api_view().client_kv_api();
  auto getting = api->inner().get(std::move(key));
  auto got = co_await std::move(getting);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return get_result(std::move(*got));
}

Task<std::expected<void, KvError>> put_for_framework(Framework fw, std::string key, std::span<const std::byte> value,
                                                     PutOptionalArgs args) {
  if (route_of(fw) == ClientRoute::External) co_return std::unexpected(external_api_missing("kv_put"));
  auto api = fw.client_kv_api_view().client_kv_api();
  auto putting = api->inner().put_common(std::move(key), value, args);
  co_return co_await std::move(putting);
}

Task<std::expected<void, KvError>> put_ptrs_for_framework(Framework fw, std::string key,
                                                          std::span<const FlatDictFieldPtr> fields, PutOptionalArgs args) {
  if (route_of(fw) == ClientRoute::External) {
    co_return std::unexpected(external_api_missing("kv_put_ptrs"));
  }
  auto api = fw.client_kv_api_view().client_kv_api();
  auto putting = api->inner().put_flat_dict_ptrs(std::move(key), fields, args);
  co_return co_await std::move(putting);
}

Task<std::expected<bool, KvError>> is_exist_for_framework(Framework fw, std::string key) {
  if (route_of(fw) == ClientRoute::External) co_return std::unexpected(external_api_missing("kv_is_exist"));
  if (!fw.register_shutdown_poller().is_running()) {
    co_return std::unexpected(KvError(ApiError::SystemShutdown{"ClientKvApi is shutting down; rejecting is_exist"}));
  }
  auto api = fw.client_kv_api_view().client_kv_api();
  auto asking = api->inner().get_meta(std::move(key));
  co_return co_await std::move(asking);
}

Task<std::expected<void, KvError>> delete_for_framework(Framework fw, std::string key) {
  if (route_of(fw) == ClientRoute::External) co_return std::unexpected(external_api_missing("kv_delete"));
  auto api = fw.client_kv_api_view().client_kv_api();
  auto deleting = api->inner().delete_key(std::move(key));
  co_return co_await std::move(deleting);
}

// One call to the master, which must be known within `lookup`; a refusal is the KV error its
// answer carries. `what` names the call in the lookup's time-out.
template <class Req>
Task<std::expected<typename Req::Response, KvError>> ask_master_within(Framework fw, Req request, calls::CallShape shape,
                                                                      std::chrono::nanoseconds lookup, std::string what) {
  auto found = co_await varnok_framework::timeout(lookup, find_master(fw));
  if (!found) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(lookup);
    co_return std::unexpected(
        KvError(P2pError(P2pError::Timeout{fmt::format("{} master lookup timed out after {} ms", what, limit.count())})));
  }
  if (!*found) co_return std::unexpected(std::move(found->error()));
  auto p2p = fw.p2p_view().p2p_module();
  auto call = calls::call(*p2p, std::move(**found), std::move(request), shape);
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(KvError(std::move(answer.error())));
  auto resp = std::move(answer->serialize_part);
  if (resp.code != 0) co_return std::unexpected(KvError::from_json(static_cast<std::int32_t>(resp.code), resp.error_json));
  co_return resp;
}

Task<std::expected<std::uint64_t, KvError>> count_prefix_for_framework(Framework fw, std::string prefix) {
  // Built outside the awaited expression (g++ 12 destroys temporaries of such expressions twice).
  router_msg::CountPrefixReq request{std::move(prefix)};
  auto asking = ask_master_within(std::move(fw), std::move(request), calls::kCountPrefix, calls::kCountPrefixMasterLookup,
                                  "CountPrefix");
  auto resp = co_await std::move(asking);
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  co_return resp->count;
}

Task<std::expected<Framework::SegmentCapacity, KvError>> master_only_metric_map(Framework fw, std::string name) {
  router_msg::GetMasterOnlyMetricPartReq request{std::move(name)};
  auto asking = ask_master_within(std::move(fw), std::move(request), calls::kMasterOnlyMetricPart,
                                  calls::kMasterOnlyMetricMasterLookup, "master-only metric");
  auto resp = co_await std::move(asking);
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  Framework::SegmentCapacity capacity;
  for (const auto& segment : resp->segments) {
    const std::uint64_t available =
        segment.total_bytes > segment.allocated_bytes ? segment.total_bytes - segment.allocated_bytes : 0;
    capacity[segment.name] = {available, segment.total_bytes};
  }
  co_return capacity;
}

Task<std::expected<std::uint64_t, KvError>> allocate_lease(Framework fw, std::uint64_t ttl_seconds) {
  auto master = co_await find_master(fw);
  if (!master) co_return std::unexpected(std::move(master.error()));
  auto p2p = fw.p2p_view().p2p_module();
  lease_msg::AllocateClientLeaseReq request{ttl_seconds};
  auto call = calls::call(*p2p, std::move(*master), std::move(request), calls::kAllocateClientLease);
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(KvError(std::move(answer.error())));
  const auto& resp = answer->serialize_part;
  if (resp.code != 0) co_return std::unexpected(KvError::from_json(static_cast<std::int32_t>(resp.code), resp.error_json));
  co_return resp.lease_id;
}

Task<std::expected<void, KvError>> keepalive_lease(Framework fw, std::uint64_t lease_id) {
  auto master = co_await find_master(fw);
  if (!master) co_return std::unexpected(std::move(master.error()));
  auto p2p = fw.p2p_view().p2p_module();
  lease_msg::ClientLeaseKeepaliveReq request{lease_id, 0};
  auto call = calls::call(*p2p, std::move(*master), std::move(request), calls::kClientLeaseKeepalive);
  auto answer = co_await std::move(call);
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

Task<std::expected<std::optional<KvGetResultWithSource>, KvError>> Framework::kv_get_with_source(
    const std::string& key) const {
  return get_for_framework(*this, key);
}
Task<std::expected<void, KvError>> Framework::kv_put(const std::string& key, std::span<const std::byte> value,
                                                     PutOptionalArgs args) const {
  return put_for_framework(*this, key, value, args);
}
Task<std::expected<void, KvError>> Framework::kv_put_ptrs(const std::string& key, std::span<const FlatDictFieldPtr> fields,
                                                          PutOptionalArgs args) const {
  return put_ptrs_for_framework(*this, key, fields, args);
}
Task<std::expected<bool, KvError>> Framework::kv_is_exist(const std::string& key) const {
  return is_exist_for_framework(*this, key);
}
Task<std::expected<void, KvError>> Framework::kv_delete(const std::string& key) const {
  return delete_for_framework(*this, key);
}
Task<std::expected<std::uint64_t, KvError>> Framework::kv_count_prefix(std::string prefix) const {
  return count_prefix_for_framework(*this, std::move(prefix));
}
Task<std::expected<Framework::SegmentCapacity, KvError>> Framework::get_master_only_metric_map(std::string name) const {
  return master_only_metric_map(*this, std::move(name));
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
