// Member metadata enrichment: the machine and process facts a member announces ("hostname",
// "product_uuid", "pid", "cmd") and the canonical local IPC root. No program is ever run: an
// unreadable product UUID is simply left out, and command-line values of secret-looking
// arguments are masked before "cmd" is published.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "varnok_davad_contract/membership/cluster_member.h"

namespace communication_core::membership {

using varnok_davad_contract::ClusterError;
using varnok_davad_contract::MemberMetadata;

struct MachineFactSources {
  std::filesystem::path hostname_file = "/etc/hostname";
  std::filesystem::path product_uuid_file = "/sys/class/dmi/id/product_uuid";
  std::filesystem::path cmdline_file = "/proc/self/cmdline";
};

inline constexpr std::string_view kMaskedValue = "***";

// Joins the arguments with blanks; the value of an argument whose name mentions password, passwd,
// secret, token, key or credential (as "--name=value", or "--name value") becomes "***".
std::string masked_command_line(const std::vector<std::string>& args);

MemberMetadata enrich_member_metadata(MemberMetadata metadata, const MachineFactSources& sources = {});

// Creates the directory (with parents) and returns its canonical absolute path.
std::expected<std::string, ClusterError> normalize_local_ipc_root_for_metadata(const std::string& path);

}  // namespace communication_core::membership
