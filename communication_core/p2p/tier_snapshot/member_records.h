// The membership records that routing events carry: the member record, the membership change and
// this node's resolved RDMA configuration, all from the membership contract.
#pragma once

#include "varnok_davad_contract/membership/cluster_member.h"
#include "varnok_davad_contract/membership/member_metadata.h"

namespace communication_core {

using varnok_davad_contract::ClusterEvent;
using varnok_davad_contract::ClusterMember;
using varnok_davad_contract::NodeRole;
using varnok_davad_contract::member_metadata::MemberRdmaResolvedConfig;

}  // namespace communication_core
