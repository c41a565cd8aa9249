#include "communication_core/membership/member_identity.h"

#include <fmt/core.h>

#include "varnok_davad_contract/membership/text_util.h"
#include "varnok_framework/text.h"

namespace communication_core::membership {

std::string share_group_member_key(std::string_view cluster, std::string_view owner_id,
                                   std::int64_t owner_start_time, std::string_view member_id) {
  return fmt::format("/varnok_davad_share_group/{}/owner/{}/start_time/{}/members/{}", cluster, owner_id,
                     owner_start_time, member_id);
}

bool needs_machine_identity_refresh(const MemberRdmaControl& control, const MemberMetadata& metadata) {
  return control.machine_hostname != MemberRdmaControl::machine_hostname_from_metadata(metadata) ||
         control.machine_product_uuid != MemberRdmaControl::machine_product_uuid_from_metadata(metadata);
}

bool machine_identity_conflicts_with_metadata(const MemberRdmaControl& control, const MemberMetadata& metadata) {
  const auto uuid = MemberRdmaControl::machine_product_uuid_from_metadata(metadata);
  if (control.machine_product_uuid && uuid) return *control.machine_product_uuid != *uuid;
  const auto host = MemberRdmaControl::machine_hostname_from_metadata(metadata);
  if (control.machine_hostname && host) return *control.machine_hostname != *host;
  return false;
}

std::string port_scoped_entry_error(std::string_view entry) {
  return fmt::format(
      "rdma control enabled_devices expects bare device names like `mlx5_0`, got port-scoped entry `{}`; "
      "keep port resolution in runtime probe state instead of feeding port keys into control-plane authority",
      entry);
}

std::expected<void, std::string> validate_rdma_control_enabled_devices(const std::vector<std::string>& devices) {
  for (const auto& d : devices) {
    const auto trimmed = varnok_framework::trim_unicode(d);
    if (trimmed.find(':') != std::string_view::npos) return std::unexpected(port_scoped_entry_error(trimmed));
  }
  return {};
}

}  // namespace communication_core::membership
