// Daily sharded log files: one file per UTC day named after a base path ("x.log" ->
// "x.2026-01-05.log"), switched when the date changes, with shards older than the retention
// window deleted at each switch. The path functions let readers in other processes find the shard
// to read. Test hook: VARNOK_TEST_LOG_SHARD_WINDOW_SECONDS and
// VARNOK_TEST_LOG_SHARD_ANCHOR_UNIX_SECONDS turn the "day" into a window of that many seconds
// starting at the anchor (synthetic day 2026-01-01).
#pragma once

#include "varnok_util/io_error.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace varnok_util::log {

using Date = std::chrono::year_month_day;

struct LogError {
  std::string message;
};

inline constexpr std::string_view kShardWindowVar = "VARNOK_TEST_LOG_SHARD_WINDOW_SECONDS";
inline constexpr std::string_view kShardAnchorVar = "VARNOK_TEST_LOG_SHARD_ANCHOR_UNIX_SECONDS";

// The test hook's variables as read from the environment (unset = nullopt).
struct ShardHookEnv {
  std::optional<std::string> window;
  std::optional<std::string> anchor;
  static ShardHookEnv from_process();
};

// The shard date at `now` under `hook`: the UTC date, or the synthetic date of the test hook.
std::expected<Date, LogError> shard_date_at(const ShardHookEnv& hook,
                                            std::chrono::system_clock::time_point now);
// The shard date now, reading the hook variables at every call.
std::expected<Date, LogError> current_shard_date();

std::string format_date(Date date);  // "%Y-%m-%d"
std::optional<Date> parse_date(std::string_view text);

std::expected<std::filesystem::path, LogError> daily_sharded_log_path(
    const std::filesystem::path& base_path, Date date);
// `dir`/varnok-kv-<key>.<date>.log for the current shard date; falls back to the real UTC date when
// the test hook is misconfigured.
std::filesystem::path current_daily_log_file_path(const std::filesystem::path& dir,
                                                  std::string_view instance_key);
std::optional<std::filesystem::path> latest_existing_daily_sharded_log_path(
    const std::filesystem::path& base_path);
// The file a reader should open: today's shard, else the latest shard, else the base path itself.
std::optional<std::filesystem::path> resolve_readable_log_path(
    const std::filesystem::path& base_path);
std::string display_runtime_log_path(const std::filesystem::path& base_path);

// Writes to the shard of the date current at each write; thread-safe.
class DailyShardedFileWriter {
 public:
  using DateSource = std::function<std::expected<Date, LogError>()>;

  DailyShardedFileWriter(std::filesystem::path base_path, uint64_t retention_days,
                         DateSource date_source = current_shard_date);
  ~DailyShardedFileWriter();
  DailyShardedFileWriter(const DailyShardedFileWriter&) = delete;
  DailyShardedFileWriter& operator=(const DailyShardedFileWriter&) = delete;

  // One write call on the current shard (unbuffered); returns the count written.
  std::expected<size_t, IoError> write(std::string_view bytes);

 private:
  std::expected<void, IoError> prune_locked();

  const std::filesystem::path base_path_;
  const uint64_t retention_days_;
  const DateSource date_source_;
  std::mutex mutex_;
  std::optional<std::filesystem::path> current_path_;
  int fd_ = -1;
};

// Log-line timestamps.
struct UtcSecondTimer {
  // "%Y-%m-%dT%H:%M:%SZ"
  static void format(std::string& out, std::chrono::system_clock::time_point t);
};
// RFC 3339 with six fractional digits and "Z" (console lines).
void format_utc_micros(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace varnok_util::log

template <>
struct fmt::formatter<varnok_util::log::LogError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const varnok_util::log::LogError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
