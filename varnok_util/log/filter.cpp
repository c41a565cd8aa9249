#include "varnok_util/log/filter.h"

#include "varnok_framework/text.h"

#include <algorithm>
#include <array>

namespace varnok_util::log {

using varnok_framework::ascii_lower;
using varnok_framework::is_valid_utf8;
using varnok_framework::trim;

namespace {

// The own components. "varnok_util::concurrent_cache" is the target of the concurrent cache; the
// last three are the fabric library's. communication_core and rdma_probe follow: their
// namespaces are own components too, but not part of the console rewrite.
constexpr std::array<std::string_view, 24> kWorkspaceTargets = {
    "varnok_cli",
    "varnok_davad",
    "varnok_davad_closed_sdk_consumer",
    "varnok_davad_contract",
    "varnok_framework",
    "varnok_framework_compiled",
    "varnok_fs",
    "varnok_fs_core",
    "varnok_fs_s3_gateway",
    "varnok_kv",
    "varnok_mq",
    "varnok_observability",
    "varnok_ops",
    "varnok_proxy",
    "varnok_proxy_proto",
    "varnok_native",
    "varnok_util",
    "limit_thirdparty",
    "varnok_util::concurrent_cache",
    "fabric_lib",
    "libfabric_sys",
    "libibverbs_sys",
    "communication_core",
    "rdma_probe",
};
constexpr size_t kRewriteCount = 19;

// The shared-memory IPC layer of the same-host transport logs under this namespace; it is kept
// out of the own components so that its chatter reaches the file only on request.
constexpr std::array<std::string_view, 1> kShmIpcTargets = {"varnok_shm_ipc"};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

TargetFilter& TargetFilter::with_target(std::string target, Level level) {
  targets_.emplace_back(std::move(target), level);
  return *this;
}

bool TargetFilter::admits(Level level, std::string_view target) const {
  Level threshold = default_level_;
  size_t best = 0;
  bool matched = false;
  for (const auto& [prefix, lvl] : targets_) {
    if (target.starts_with(prefix) && (!matched || prefix.size() > best)) {
      threshold = lvl;
      best = prefix.size();
      matched = true;
    }
  }
  return level != Level::Off && level >= threshold;
}

Level TargetFilter::max_level() const {
  Level most = default_level_;
  for (const auto& entry : targets_) most = std::min(most, entry.second);
  return most;
}

std::optional<Level> parse_level(std::string_view name) {
  const std::string lower = ascii_lower(trim(name));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

namespace {
std::vector<std::string_view> split_parts(std::string_view value) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view part = trim(value.substr(0, comma));
    if (!part.empty()) parts.push_back(part);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return parts;
}
}  // namespace

TargetFilter parse_directives(std::string_view directives, std::vector<std::string>* invalid) {
  std::optional<Level> default_level;
  std::vector<std::pair<std::string, Level>> targets;
  for (const std::string_view part : split_parts(directives)) {
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        default_level = *level;
        continue;
      }
    } else {
      const std::string_view target = trim(part.substr(0, eq));
      if (auto level = parse_level(part.substr(eq + 1)); level && !target.empty()) {
        targets.emplace_back(std::string(target), *level);
        continue;
      }
    }
    if (invalid) invalid->emplace_back(part);
  }
  TargetFilter filter(default_level.value_or(Level::Error));
  for (auto& [target, level] : targets) filter.with_target(std::move(target), level);
  return filter;
}

std::span<const std::string_view> rewrite_targets() {
  return std::span<const std::string_view>(kWorkspaceTargets).first(kRewriteCount);
}

TargetFilter workspace_targets_filter(Level target_level, Level default_level) {
  TargetFilter filter(default_level);
  for (const std::string_view target : kWorkspaceTargets) {
    filter.with_target(std::string(target), target_level);
  }
  return filter;
}

TargetFilter third_party_log_target_overrides(bool enable_shm_ipc_logs, Level default_level) {
  TargetFilter filter(default_level);
  if (enable_shm_ipc_logs) {
    for (const std::string_view target : kShmIpcTargets) {
      filter.with_target(std::string(target), Level::Debug);
    }
  }
  return filter;
}

std::string rewrite_console_directives(std::string_view value) {
  const std::string_view trimmed = trim(value);
  if (trimmed.empty()) return std::string(value);

  const std::vector<std::string_view> parts = split_parts(trimmed);
  std::vector<std::string_view> explicit_targets;
  for (const std::string_view part : parts) {
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos) explicit_targets.push_back(trim(part.substr(0, eq)));
  }

  std::vector<std::string> out;
  std::optional<std::string> global_level;
  bool changed = false;
  bool dropped_debug = false;
  for (const std::string_view part : parts) {
    if (part.find('=') != std::string_view::npos) {
      out.emplace_back(part);
      continue;
    }
    std::string lower = ascii_lower(part);
    if (!global_level) global_level = lower;
    if (lower == "debug") {
      dropped_debug = true;
      changed = true;
    } else {
      out.emplace_back(part);
    }
  }
  if (dropped_debug) out.emplace_back("info");
  if (!global_level) return std::string(value);
  for (const std::string_view target : rewrite_targets()) {
    if (std::find(explicit_targets.begin(), explicit_targets.end(), target) !=
        explicit_targets.end()) {
      continue;
    }
    out.push_back(std::string(target) + "=" + *global_level);
    changed = true;
  }
  if (!changed) return std::string(value);
  std::string joined;
  for (const std::string& part : out) {
    if (!joined.empty()) joined += ',';
    joined += part;
  }
  return joined;
}

bool shm_ipc_logs_enabled(const std::optional<std::string>& value) {
  if (!value || !is_valid_utf8(*value)) return false;
  const std::string lower = ascii_lower(trim(*value));
  return !(lower.empty() || lower == "0" || lower == "no" || lower == "false");
}

}  // namespace varnok_util::log
