// The cluster manager's calls on its library object: four shapes, each sending one cluster-manager
// call and requiring one answer kind, every failure a ClusterError (the consumer's text behind
// "closed sdk cluster-manager call failed: ", a wrong answer kind behind the shape's own text).
// None retries or times out. Also the two stream openings the module makes.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "varnok_davad_closed_sdk/closed_runtime.h"
#include "varnok_davad_closed_sdk_consumer/typed_calls.h"
#include "varnok_davad_contract/membership/cluster_member.h"

namespace varnok_davad::cluster {

namespace cr = varnok_davad_contract::closed_runtime;
using varnok_davad_closed_sdk_consumer::ClosedSdkConsumerError;
using varnok_davad_contract::ClusterError;
using varnok_davad_contract::ClusterEvent;
using varnok_davad_contract::ClusterManagerNewArg;
using varnok_davad_contract::ClusterMember;
using varnok_davad_contract::NodeRole;
using varnok_framework::Task;
template <class T = void>
using ClusterResult = std::expected<T, ClusterError>;

// Unknown: "closed sdk cluster-manager call failed: " + the consumer error's text.
ClusterError cluster_manager_closed_sdk_error(const ClosedSdkConsumerError& error);

Task<ClusterResult<>> closed_cluster_manager_unit_call(cr::ClosedRuntimeHandle handle,
                                                       cr::ClosedRuntimeClusterManagerCall call);
Task<ClusterResult<ClusterMember>> closed_cluster_manager_member_call(cr::ClosedRuntimeHandle handle,
                                                                     cr::ClosedRuntimeClusterManagerCall call);
Task<ClusterResult<std::string>> closed_cluster_manager_string_call(cr::ClosedRuntimeHandle handle,
                                                                   cr::ClosedRuntimeClusterManagerCall call);
Task<ClusterResult<std::vector<ClusterMember>>> closed_cluster_manager_members_call(
    cr::ClosedRuntimeHandle handle, cr::ClosedRuntimeClusterManagerCall call);

// Opens a stream on the library's cluster manager (listen, or the resolved RDMA configuration):
// the handle of a Constructed answer; any other answer is the consumer's unexpected-response error.
Task<std::expected<cr::ClosedRuntimeHandle, ClosedSdkConsumerError>> open_cluster_manager_stream(
    cr::ClosedRuntimeHandle handle, cr::ClosedRuntimeClusterManagerCall open_call);

}  // namespace varnok_davad::cluster
