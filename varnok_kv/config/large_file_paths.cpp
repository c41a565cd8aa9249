#include "varnok_kv/config/large_file_paths.h"

#include <filesystem>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "varnok_framework/expected.h"
#include "varnok_framework/text.h"
#include "varnok_kv/config/checks.h"
#include "varnok_util/dirs.h"

namespace varnok_kv::config {
namespace {

constexpr unsigned kLogMode = 0750;
constexpr unsigned kPrivateMode = 0700;
constexpr std::string_view kNoRoots = "large_file_paths must contain at least one path";

bool is_unsafe_component(std::string_view name) {
  return name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

}  // namespace

std::expected<void, KvError> check_cluster_name_for_paths(std::string_view cluster_name) {
  if (is_unsafe_component(cluster_name)) {
    return fail(ConfigError::InvalidClusterName{std::string(cluster_name)});
  }
  return {};
}

std::expected<LargeFilePaths, KvError> verify_non_empty_root_path_list(const std::vector<std::string>& roots) {
  if (roots.empty()) return invalid_client_config(std::string(kNoRoots));
  LargeFilePaths out;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const std::string_view root = varnok_framework::trim_unicode(roots[i]);
    if (root.empty()) return invalid_client_config(fmt::format("large_file_paths[{}] cannot be empty", i));
    out.paths.emplace_back(root);
  }
  return out;
}

std::expected<std::string, KvError> LargeFilePaths::resolve_preferred_root_subdir(std::string_view relative,
                                                                                  std::string_view label,
                                                                                  unsigned mode) const {
  if (paths.empty()) return invalid_client_config(std::string(kNoRoots));
  std::vector<std::string> tried;
  for (const auto& root : paths) {
    const std::filesystem::path candidate = std::filesystem::path(root) / relative;
    auto created = varnok_util::create_dir_all(candidate, mode);
    if (created) return candidate.string();
    tried.push_back(fmt::format("{} ({})", candidate.string(), created.error()));
  }
  return invalid_client_config(
      fmt::format("large_file_paths contains no usable root for {}; tried: {}", label, fmt::join(tried, ", ")));
}

std::expected<std::string, KvError> LargeFilePaths::kv_logs_dir(std::string_view cluster_name) const {
  VARNOK_TRY_VOID(check_cluster_name_for_paths(cluster_name));
  return resolve_preferred_root_subdir(fmt::format("{}_cluster_kv_logs", cluster_name), "kv logs", kLogMode);
}

std::expected<std::string, KvError> LargeFilePaths::kv_profiles_dir(std::string_view cluster_name) const {
  VARNOK_TRY_VOID(check_cluster_name_for_paths(cluster_name));
  return resolve_preferred_root_subdir(fmt::format("{}_cluster_kv_profiles", cluster_name), "kv profiles", kLogMode);
}

std::expected<std::string, KvError> LargeFilePaths::third_party_logs_dir(std::string_view cluster_name) const {
  VARNOK_TRY_VOID(check_cluster_name_for_paths(cluster_name));
  return resolve_preferred_root_subdir(fmt::format("{}_cluster_third_party_logs", cluster_name), "third-party logs",
                                       kLogMode);
}

std::expected<std::string, KvError> LargeFilePaths::fs_disk_cache_base_dir() const {
  return resolve_preferred_root_subdir("varnok_fs_disk_cache", "varnok fs disk cache", kPrivateMode);
}

std::expected<std::string, KvError> LargeFilePaths::side_transfer_runtime_dir(std::string_view cluster_name,
                                                                              std::string_view instance_key) const {
  VARNOK_TRY_VOID(check_cluster_name_for_paths(cluster_name));
  if (is_unsafe_component(instance_key) || instance_key.empty()) {
    return fail(ConfigError::InvalidInstanceKey{std::string(instance_key)});
  }
  return resolve_preferred_root_subdir(
      fmt::format("{}_cluster_kv_logs/side_transfer_runtime/{}", cluster_name, instance_key), "side-transfer runtime",
      kPrivateMode);
}

std::expected<std::vector<std::pair<std::string, std::uint64_t>>, KvError> LargeFilePaths::kv_ssd_storage_root_limits(
    std::string_view cluster_name, std::string_view instance_key, const std::vector<std::uint64_t>& limits) const {
  if (paths.empty()) return invalid_client_config(std::string(kNoRoots));
  if (limits.size() != paths.size()) {
    return invalid_client_config(
        fmt::format("large_limit_size length must match large_file_paths length: large_limit_size={} "
                    "large_file_paths={}",
                    limits.size(), paths.size()));
  }
  VARNOK_TRY_VOID(check_cluster_name_for_paths(cluster_name));
  const std::string relative =
      fmt::format("{}_cluster_kv_ssd_storage/{}", cluster_name, safe_path_component(instance_key));
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::vector<std::string> tried;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::filesystem::path candidate = std::filesystem::path(paths[i]) / relative;
    if (auto created = varnok_util::create_dir_all(candidate, kPrivateMode); created) {
      out.emplace_back(candidate.string(), limits[i]);
    } else {
      tried.push_back(fmt::format("{} ({})", candidate.string(), created.error()));
    }
  }
  if (out.empty()) {
    return invalid_client_config(
        fmt::format("large_file_paths contains no usable root for kv ssd storage; tried: {}", fmt::join(tried, ", ")));
  }
  return out;
}

std::expected<std::string, KvError> cluster_scoped_shared_path(std::string_view root, std::string_view cluster_name) {
  const std::string_view trimmed_root = varnok_framework::trim_unicode(root);
  if (trimmed_root.empty()) {
    return fail(ConfigError::InvalidInstanceKey{"shared path root cannot be empty"});
  }
  const std::string_view name = varnok_framework::trim_unicode(cluster_name);
  if (name.empty()) return fail(ConfigError::InvalidClusterName{std::string(cluster_name)});
  VARNOK_TRY_VOID(check_cluster_name_for_paths(name));
  return (std::filesystem::path(trimmed_root) / name).string();
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  for (unsigned char b : digest) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string safe_path_component(std::string_view text) { return "v1-" + sha256_hex(text); }

}  // namespace varnok_kv::config
