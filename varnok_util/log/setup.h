// Process-wide logging set-up: a daily sharded file (own components at DEBUG, everything else at
// WARN), standard output filtered by VARNOK_LOG (default "debug": own components at DEBUG, other
// libraries at INFO), and an optional extra sink with the file's filter. TRACE never reaches a
// sink. The first set-up wins; it is never torn down. Environment variables are only read.
#pragma once

#include "varnok_util/log/log.h"
#include "varnok_util/log/writer.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnok_util::log {

inline constexpr uint64_t kLogRetentionDays = 31;

// The variables the set-up reads (unset = nullopt).
struct LogEnv {
  std::optional<std::string> varnok_log;        // VARNOK_LOG
  std::optional<std::string> no_color;          // NO_COLOR
  std::optional<std::string> shm_ipc_logs;      // VARNOK_ENABLE_SHM_IPC_LOGS
  static LogEnv from_process();
};

void init_log(const std::filesystem::path& base_dir, std::string_view instance_key);
void init_log_with_extra_layer(const std::filesystem::path& base_dir, std::string_view instance_key,
                               std::shared_ptr<ExtraSink> extra);
// The same with the variables given explicitly.
void init_log_with_env(const std::filesystem::path& base_dir, std::string_view instance_key,
                       std::shared_ptr<ExtraSink> extra, const LogEnv& env);

// Keeps each guard when its holder is still empty; a guard not kept is released at once.
void setup_global_log_guards(WriterGuard file_guard, WriterGuard console_guard);

}  // namespace varnok_util::log
