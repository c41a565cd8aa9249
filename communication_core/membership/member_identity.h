// Stateless rules of member records: the share-group member key, the machine-identity checks of
// an RDMA control record against a member's metadata, and the bare-device-name check.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "varnok_davad_contract/membership/member_metadata.h"

namespace communication_core::membership {

using varnok_davad_contract::MemberMetadata;
using varnok_davad_contract::member_metadata::MemberRdmaControl;

// "/varnok_davad_share_group/<cluster>/owner/<owner>/start_time/<t>/members/<member>".
std::string share_group_member_key(std::string_view cluster, std::string_view owner_id,
                                   std::int64_t owner_start_time, std::string_view member_id);

// True when the stored host name or product UUID differs from the metadata's (trimmed) values.
bool needs_machine_identity_refresh(const MemberRdmaControl& control, const MemberMetadata& metadata);
// Product UUIDs decide when both sides have one, else host names; a missing side never conflicts.
bool machine_identity_conflicts_with_metadata(const MemberRdmaControl& control, const MemberMetadata& metadata);

std::string port_scoped_entry_error(std::string_view entry);
// Fails on the first (trimmed) entry holding ':'.
std::expected<void, std::string> validate_rdma_control_enabled_devices(const std::vector<std::string>& devices);

}  // namespace communication_core::membership
