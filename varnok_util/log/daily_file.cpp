#include "varnok_util/log/daily_file.h"

#include "varnok_framework/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace varnok_util::log {

using varnok_framework::is_valid_utf8;
using varnok_framework::trim;

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr Date kSyntheticEpoch{year{2026}, month{1}, day{1}};

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<int64_t> parse_i64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

Date utc_date(system_clock::time_point t) { return Date{floor<days>(t)}; }

// The file name of `base` when it is valid UTF-8 and ends in ".log": its stem, else nullopt.
std::optional<std::string> log_stem(const fs::path& base) {
  const std::string name = base.filename().string();
  if (name.empty() || !is_valid_utf8(name) || !name.ends_with(".log")) return std::nullopt;
  return name.substr(0, name.size() - 4);
}

fs::path parent_dir(const fs::path& base) {
  fs::path parent = base.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The date of a shard file name of `stem`, or nullopt when the name is not one.
std::optional<Date> shard_name_date(std::string_view name, std::string_view stem) {
  if (!is_valid_utf8(name) || name.size() <= stem.size() + 1 + 4) return std::nullopt;
  if (!name.starts_with(stem) || name[stem.size()] != '.' || !name.ends_with(".log")) {
    return std::nullopt;
  }
  return parse_date(name.substr(stem.size() + 1, name.size() - stem.size() - 1 - 4));
}

bool is_regular_file_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular;
}

}  // namespace

ShardHookEnv ShardHookEnv::from_process() {
  return ShardHookEnv{env_var(kShardWindowVar), env_var(kShardAnchorVar)};
}

std::expected<Date, LogError> shard_date_at(const ShardHookEnv& hook, system_clock::time_point now) {
  if (!hook.window) return utc_date(now);
  if (!is_valid_utf8(*hook.window)) {
    return std::unexpected(LogError{fmt::format("{} must be valid utf-8", kShardWindowVar)});
  }
  const std::string_view window_text = trim(*hook.window);
  if (window_text.empty()) return utc_date(now);
  const std::optional<int64_t> window = parse_i64(window_text);
  if (!window) {
    return std::unexpected(LogError{
        fmt::format("{} must be a positive integer: {}", kShardWindowVar, window_text)});
  }
  if (*window < 1) {
    return std::unexpected(LogError{fmt::format("{} must be > 0", kShardWindowVar)});
  }
  if (!hook.anchor || !is_valid_utf8(*hook.anchor)) {
    return std::unexpected(LogError{
        fmt::format("{} is required when {} is set", kShardAnchorVar, kShardWindowVar)});
  }
  const std::string_view anchor_text = trim(*hook.anchor);
  const std::optional<int64_t> anchor = parse_i64(anchor_text);
  if (!anchor) {
    return std::unexpected(LogError{
        fmt::format("{} must be an integer unix timestamp: {}", kShardAnchorVar, anchor_text)});
  }
  const int64_t ts = floor<seconds>(now).time_since_epoch().count();
  if (ts < *anchor) {
    return std::unexpected(LogError{fmt::format(
        "test log shard anchor must not be in the future: anchor={}, ts={}", *anchor, ts)});
  }
  const uint64_t elapsed = static_cast<uint64_t>(ts) - static_cast<uint64_t>(*anchor);
  const auto index = static_cast<int64_t>(elapsed / static_cast<uint64_t>(*window));
  return Date{sys_days(kSyntheticEpoch) + days(index)};
}

std::expected<Date, LogError> current_shard_date() {
  return shard_date_at(ShardHookEnv::from_process(), system_clock::now());
}

std::string format_date(Date date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::optional<Date> parse_date(std::string_view text) {
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t dash = i < 2 ? text.find('-') : text.size();
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    const std::string_view digits = text.substr(0, dash);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || digits[0] == '-') {
      return std::nullopt;
    }
    if (i > 0 && digits.size() > 2) return std::nullopt;
    text.remove_prefix(i < 2 ? dash + 1 : dash);
  }
  const Date date{year{parts[0]}, month{static_cast<unsigned>(parts[1])},
                  day{static_cast<unsigned>(parts[2])}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::expected<fs::path, LogError> daily_sharded_log_path(const fs::path& base_path, Date date) {
  const std::string name = base_path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) {
    return std::unexpected(LogError{fmt::format(
        "log path must end with a valid utf-8 filename: {}", base_path.string())});
  }
  if (!name.ends_with(".log")) {
    return std::unexpected(
        LogError{fmt::format("log path must end with .log: {}", base_path.string())});
  }
  fs::path shard = base_path;
  shard.replace_filename(
      fmt::format("{}.{}.log", std::string_view(name).substr(0, name.size() - 4), format_date(date)));
  return shard;
}

fs::path current_daily_log_file_path(const fs::path& dir, std::string_view instance_key) {
  const fs::path base = dir / fmt::format("varnok-kv-{}.log", instance_key);
  auto date = current_shard_date();
  if (date) {
    if (auto path = daily_sharded_log_path(base, *date)) return *path;
  }
  return dir / fmt::format("varnok-kv-{}.{}.log", instance_key,
                           format_date(utc_date(system_clock::now())));
}

std::optional<fs::path> latest_existing_daily_sharded_log_path(const fs::path& base_path) {
  const std::optional<std::string> stem = log_stem(base_path);
  if (!stem) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(parent_dir(base_path), ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<Date, fs::path>> best;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_regular_file_entry(*it)) continue;
    const std::optional<Date> date = shard_name_date(it->path().filename().string(), *stem);
    if (date && (!best || *date > best->first)) best.emplace(*date, it->path());
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::optional<fs::path> resolve_readable_log_path(const fs::path& base_path) {
  std::error_code ec;
  if (auto date = current_shard_date()) {
    if (auto shard = daily_sharded_log_path(base_path, *date); shard && fs::exists(*shard, ec)) {
      return *shard;
    }
  }
  if (auto latest = latest_existing_daily_sharded_log_path(base_path)) return latest;
  if (fs::exists(base_path, ec)) return base_path;
  return std::nullopt;
}

std::string display_runtime_log_path(const fs::path& base_path) {
  return resolve_readable_log_path(base_path).value_or(base_path).string();
}

DailyShardedFileWriter::DailyShardedFileWriter(fs::path base_path, uint64_t retention_days,
                                               DateSource date_source)
    : base_path_(std::move(base_path)),
      retention_days_(retention_days),
      date_source_(std::move(date_source)) {}

DailyShardedFileWriter::~DailyShardedFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
IoError io_error(std::string message) { return IoError::of(std::errc::io_error, std::move(message)); }

std::expected<size_t, IoError> write_fd(int fd, std::string_view bytes) {
  while (true) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, std::strerror(errno)));
  }
}
}  // namespace

std::expected<void, IoError> DailyShardedFileWriter::prune_locked() {
  const std::optional<std::string> stem = log_stem(base_path_);
  if (!stem) return {};
  const fs::path dir = parent_dir(base_path_);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(ec.message()));
  auto today = date_source_();
  if (!today) return std::unexpected(io_error(today.error().message));
  const uint64_t keep_back = retention_days_ == 0 ? 0 : retention_days_ - 1;
  const Date cutoff{sys_days(*today) - days(static_cast<int64_t>(keep_back))};

  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_error(ec.message()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(io_error(ec.message()));
    if (!is_regular_file_entry(*it)) continue;
    const std::optional<Date> date = shard_name_date(it->path().filename().string(), *stem);
    if (!date || *date >= cutoff) continue;
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(IoError::from_errno(errno, std::strerror(errno)));
    }
  }
  if (ec) return std::unexpected(io_error(ec.message()));
  return {};
}

std::expected<size_t, IoError> DailyShardedFileWriter::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  auto date = date_source_();
  if (!date) return std::unexpected(io_error(date.error().message));
  auto shard = daily_sharded_log_path(base_path_, *date);
  if (!shard) return std::unexpected(io_error(shard.error().message));
  if (fd_ >= 0 && current_path_ == *shard) return write_fd(fd_, bytes);

  if (auto pruned = prune_locked(); !pruned) return std::unexpected(pruned.error());
  std::error_code ec;
  fs::create_directories(parent_dir(*shard), ec);
  if (ec) return std::unexpected(IoError{ec, ec.message()});
  const int fd = ::open(shard->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, std::strerror(errno)));
  current_path_ = std::move(*shard);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return write_fd(fd_, bytes);
}

void UtcSecondTimer::format(std::string& out, system_clock::time_point t) {
  const auto secs = floor<seconds>(t);
  const auto day_start = floor<days>(secs);
  const Date date{day_start};
  const hh_mm_ss hms{secs - day_start};
  fmt::format_to(std::back_inserter(out), "{}T{:02}:{:02}:{:02}Z", format_date(date),
                 hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

void format_utc_micros(std::string& out, system_clock::time_point t) {
  const auto micros = floor<microseconds>(t);
  const auto day_start = floor<days>(micros);
  const Date date{day_start};
  const hh_mm_ss hms{micros - day_start};
  fmt::format_to(std::back_inserter(out), "{}T{:02}:{:02}:{:02}.{:06}Z", format_date(date),
                 hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                 hms.subseconds().count());
}

}  // namespace varnok_util::log
