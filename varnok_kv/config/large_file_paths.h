// Large-file roots and the directories derived from them: everything a KV process writes outside
// its shared-memory directory (logs, profiles, caches, side-transfer worker files, SSD shards)
// goes below the first usable root. Also the cluster-scoped shared-memory directory.
//
// Names that become path components (cluster names, instance keys) are checked first: no "/",
// no NUL, not "." or "..". Directories are created with their missing parents, 0750 for logs and
// profiles (operators in the group read them) and 0700 for the rest.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varnok_davad_contract/codec.h"
#include "varnok_kv/error/kv_error.h"

namespace varnok_kv::config {

struct LargeFilePaths {
  std::vector<std::string> paths;  // trimmed, in the order written, repeats kept

  // The first root under which `relative` exists or can be created; the failure lists every
  // root tried with its reason and names the directory by `label`.
  std::expected<std::string, KvError> resolve_preferred_root_subdir(std::string_view relative, std::string_view label,
                                                                    unsigned mode) const;
  // "{cluster}_cluster_kv_logs", "{cluster}_cluster_kv_profiles", "{cluster}_cluster_third_party_logs".
  std::expected<std::string, KvError> kv_logs_dir(std::string_view cluster_name) const;
  std::expected<std::string, KvError> kv_profiles_dir(std::string_view cluster_name) const;
  std::expected<std::string, KvError> third_party_logs_dir(std::string_view cluster_name) const;
  // "varnok_fs_disk_cache".
  std::expected<std::string, KvError> fs_disk_cache_base_dir() const;
  // "{cluster}_cluster_kv_logs/side_transfer_runtime/{instance key}".
  std::expected<std::string, KvError> side_transfer_runtime_dir(std::string_view cluster_name,
                                                                std::string_view instance_key) const;
  // One (directory, limit) pair per usable root, in root order: the directory is
  // "{cluster}_cluster_kv_ssd_storage/{safe_path_component(instance key)}" under the root, the
  // limit the one at the root's position in `limits` (as many as roots).
  std::expected<std::vector<std::pair<std::string, std::uint64_t>>, KvError> kv_ssd_storage_root_limits(
      std::string_view cluster_name, std::string_view instance_key, const std::vector<std::uint64_t>& limits) const;

  bool operator==(const LargeFilePaths&) const = default;
};
VARNOK_RECORD(LargeFilePaths, (paths))

// The roots as written, trimmed; an empty list or a blank entry fails.
std::expected<LargeFilePaths, KvError> verify_non_empty_root_path_list(const std::vector<std::string>& roots);

// The shared-memory directory of a cluster: the trimmed root joined with the trimmed cluster name.
// A blank root fails with ConfigError::InvalidInstanceKey, a blank or unsafe name with
// ConfigError::InvalidClusterName.
std::expected<std::string, KvError> cluster_scoped_shared_path(std::string_view root, std::string_view cluster_name);

// Refuses a cluster name that cannot be one path component (ConfigError::InvalidClusterName).
std::expected<void, KvError> check_cluster_name_for_paths(std::string_view cluster_name);

// "v1-" and the lower-case hexadecimal SHA-256 of `text`: one valid path component for any text.
std::string safe_path_component(std::string_view text);
// The 64 lower-case hexadecimal digits of the SHA-256 of `text`'s bytes.
std::string sha256_hex(std::string_view text);

}  // namespace varnok_kv::config
