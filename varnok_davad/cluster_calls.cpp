#include "varnok_davad/cluster_calls.h"

#include "varnok_davad_closed_sdk_consumer/runtime_invoke.h"

namespace varnok_davad::cluster {

namespace consumer = varnok_davad_closed_sdk_consumer;
namespace cmr = cr::cluster_manager_response;

namespace {

// The payload of the `Expected` answer, or the shape's error.
template <class Expected>
Task<ClusterResult<typename Expected::value_type>> shaped_call(cr::ClosedRuntimeHandle handle,
                                                               cr::ClosedRuntimeClusterManagerCall call,
                                                               std::string_view shape) {
  auto answer = co_await consumer::cluster_manager_call(handle, std::move(call));
  if (!answer) co_return std::unexpected(cluster_manager_closed_sdk_error(answer.error()));
  if (auto* hit = std::get_if<Expected>(&*answer)) co_return std::move(hit->value);
  co_return std::unexpected(ClusterError::unknown(
      fmt::format("unexpected closed sdk cluster-manager {} response: {}", shape, cr::display(*answer))));
}

}  // namespace

ClusterError cluster_manager_closed_sdk_error(const ClosedSdkConsumerError& error) {
  return ClusterError::unknown("closed sdk cluster-manager call failed: " + error.display());
}

Task<ClusterResult<>> closed_cluster_manager_unit_call(cr::ClosedRuntimeHandle handle,
                                                       cr::ClosedRuntimeClusterManagerCall call) {
  auto answer = co_await consumer::cluster_manager_call(handle, std::move(call));
  if (!answer) co_return std::unexpected(cluster_manager_closed_sdk_error(answer.error()));
  if (std::holds_alternative<cmr::Unit>(*answer)) co_return ClusterResult<>{};
  co_return std::unexpected(
      ClusterError::unknown("unexpected closed sdk cluster-manager unit response: " + cr::display(*answer)));
}

Task<ClusterResult<ClusterMember>> closed_cluster_manager_member_call(cr::ClosedRuntimeHandle handle,
                                                                     cr::ClosedRuntimeClusterManagerCall call) {
  return shaped_call<cmr::ClusterMemberValue>(handle, std::move(call), "member");
}

Task<ClusterResult<std::string>> closed_cluster_manager_string_call(cr::ClosedRuntimeHandle handle,
                                                                   cr::ClosedRuntimeClusterManagerCall call) {
  return shaped_call<cmr::StringValue>(handle, std::move(call), "string");
}

Task<ClusterResult<std::vector<ClusterMember>>> closed_cluster_manager_members_call(
    cr::ClosedRuntimeHandle handle, cr::ClosedRuntimeClusterManagerCall call) {
  return shaped_call<cmr::ClusterMembersValue>(handle, std::move(call), "members");
}

Task<std::expected<cr::ClosedRuntimeHandle, ClosedSdkConsumerError>> open_cluster_manager_stream(
    cr::ClosedRuntimeHandle handle, cr::ClosedRuntimeClusterManagerCall open_call) {
  const cr::ClosedRuntimeRequest request = cr::request::ClusterManager{handle, std::move(open_call)};
  auto answer = co_await consumer::runtime_invoke(request);
  auto constructed = consumer::expect_response<cr::response::Constructed>(std::move(answer));
  if (!constructed) co_return std::unexpected(std::move(constructed.error()));
  co_return constructed->handle;
}

}  // namespace varnok_davad::cluster
