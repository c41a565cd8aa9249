// Level filters of the logging set-up: target filters, the console directive syntax
// ("warn,varnok_kv=debug"), and the fixed target lists of the own components.
#pragma once

#include "varnok_util/log/log.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnok_util::log {

// A default level plus (target, level) pairs; a pair applies to every target that starts with its
// target, the longest such pair winning.
class TargetFilter {
 public:
  explicit TargetFilter(Level default_level = Level::Error) : default_level_(default_level) {}

  TargetFilter& with_target(std::string target, Level level);
  bool admits(Level level, std::string_view target) const;
  // The most verbose level this filter can admit for any target.
  Level max_level() const;

  Level default_level() const { return default_level_; }
  const std::vector<std::pair<std::string, Level>>& targets() const { return targets_; }

 private:
  Level default_level_;
  std::vector<std::pair<std::string, Level>> targets_;
};

// An event passes when either filter admits it.
struct UnionFilter {
  TargetFilter a;
  TargetFilter b;
  bool admits(Level level, std::string_view target) const {
    return a.admits(level, target) || b.admits(level, target);
  }
  Level max_level() const { return std::min(a.max_level(), b.max_level()); }
};

// Level names are case-insensitive: trace, debug, info, warn, error, off.
std::optional<Level> parse_level(std::string_view name);

// Parses comma-separated directives, each a bare level (the default) or "target=level". Invalid
// directives are skipped and returned in `invalid` when given. Without a bare level the default is
// ERROR.
TargetFilter parse_directives(std::string_view directives,
                              std::vector<std::string>* invalid = nullptr);

// The first 19 of the own components' targets: the rewrite list.
std::span<const std::string_view> rewrite_targets();

// The own components at `target_level`, everything else at `default_level`.
TargetFilter workspace_targets_filter(Level target_level, Level default_level);
// `default_level`, plus the shared-memory IPC layer at DEBUG when `enable_shm_ipc_logs`.
TargetFilter third_party_log_target_overrides(bool enable_shm_ipc_logs, Level default_level);

// Rewrites the console directives so that a bare level applies to the own components while other
// libraries stay at INFO when that level is "debug". Returns the value unchanged when there is no
// bare level (or nothing but separators).
std::string rewrite_console_directives(std::string_view value);

// VARNOK_ENABLE_SHM_IPC_LOGS: off when unset, not UTF-8, empty, "0", "no" or "false".
bool shm_ipc_logs_enabled(const std::optional<std::string>& value);

}  // namespace varnok_util::log
