#include "varnok_util/log/setup.h"

#include "varnok_util/log/daily_file.h"
#include "varnok_util/log/filter.h"
#include "varnok_util/log/format.h"
#include "varnok_framework/text.h"
#include "varnok_framework/framework_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace varnok_util::log {

using varnok_framework::is_valid_utf8;

namespace fs = std::filesystem;

namespace {

constexpr unsigned kFileSink = 1;
constexpr unsigned kConsoleSink = 2;
constexpr unsigned kExtraSink = 4;

struct Dispatcher {
  UnionFilter file_filter;
  TargetFilter console_filter;
  NonBlockingWriter file;
  NonBlockingWriter console;
  LineStyle console_style;
  std::shared_ptr<ExtraSink> extra;
};

// Installed once, never freed: events may be logged until the very end of the process.
std::atomic<Dispatcher*> g_dispatcher{nullptr};

struct GlobalState {
  std::mutex mutex;
  std::optional<fs::path> log_file_path;
  std::optional<WriterGuard> file_guard;
  std::optional<WriterGuard> console_guard;
};

GlobalState& global_state() {
  static GlobalState state;
  return state;
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

namespace {
Level from_framework(varnok_framework::LogLevel level) {
  switch (level) {
    case varnok_framework::LogLevel::Trace: return Level::Trace;
    case varnok_framework::LogLevel::Debug: return Level::Debug;
    case varnok_framework::LogLevel::Info: return Level::Info;
    case varnok_framework::LogLevel::Warn: return Level::Warn;
    case varnok_framework::LogLevel::Error: return Level::Error;
  }
  return Level::Error;
}

// Routes the runtime framework's events into this facility.
void framework_sink(varnok_framework::LogLevel level, std::string_view target,
                    std::string_view message) {
  const Level l = from_framework(level);
  if (const unsigned sinks = detail::interest(l, target)) {
    detail::dispatch(sinks, l, target, {}, "{}", fmt::make_format_args(message));
  }
}
}  // namespace

namespace detail {

std::atomic<uint8_t> g_max_level{static_cast<uint8_t>(Level::Off)};

unsigned interest(Level level, std::string_view target) {
  const Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
  // DEBUG is the ceiling of every sink.
  if (d == nullptr || level < Level::Debug) return 0;
  unsigned sinks = 0;
  if (d->file_filter.admits(level, target)) sinks |= kFileSink | (d->extra ? kExtraSink : 0);
  if (d->console_filter.admits(level, target)) sinks |= kConsoleSink;
  return sinks;
}

void dispatch(unsigned sinks, Level level, std::string_view target, std::span<const Field> fields,
              fmt::string_view format, fmt::format_args args) {
  const Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
  if (d == nullptr) return;
  const std::string message = fmt::vformat(format, args);
  const Event event{level, target, message, fields, std::chrono::system_clock::now()};
  if (sinks & kFileSink) {
    std::string line;
    line.reserve(64 + target.size() + message.size());
    format_line(line, event, LineStyle::File);
    d->file.push(std::move(line));
  }
  if (sinks & kConsoleSink) {
    std::string line;
    line.reserve(80 + target.size() + message.size());
    format_line(line, event, d->console_style);
    d->console.push(std::move(line));
  }
  if (sinks & kExtraSink) d->extra->on_event(event);
}

}  // namespace detail

bool flush(std::chrono::milliseconds timeout) {
  const Dispatcher* d = g_dispatcher.load(std::memory_order_acquire);
  if (d == nullptr) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
  };
  const bool file_done = d->file.flush(left());
  const bool console_done = d->console.flush(left());
  if (d->extra) d->extra->flush();
  return file_done && console_done;
}

LogEnv LogEnv::from_process() {
  return LogEnv{env_var("VARNOK_LOG"), env_var("NO_COLOR"), env_var("VARNOK_ENABLE_SHM_IPC_LOGS")};
}

void init_log(const fs::path& base_dir, std::string_view instance_key) {
  init_log_with_env(base_dir, instance_key, nullptr, LogEnv::from_process());
}

void init_log_with_extra_layer(const fs::path& base_dir, std::string_view instance_key,
                               std::shared_ptr<ExtraSink> extra) {
  init_log_with_env(base_dir, instance_key, std::move(extra), LogEnv::from_process());
}

void init_log_with_env(const fs::path& base_dir, std::string_view instance_key,
                       std::shared_ptr<ExtraSink> extra, const LogEnv& env) {
  // Console filter: VARNOK_LOG (default "debug"), rewritten so that a bare level applies to the
  // own components.
  const std::string requested =
      env.varnok_log && is_valid_utf8(*env.varnok_log) ? *env.varnok_log : std::string("debug");
  const std::string console_directives = rewrite_console_directives(requested);
  fmt::print("[varnok] VARNOK_LOG console filter: {}\n", console_directives);
  std::fflush(stdout);

  std::error_code ec;
  fs::create_directories(base_dir, ec);
  if (ec) {
    fmt::print(stderr, "Failed to create log directory {}, err: {}\n",
               varnok_framework::quoted(base_dir.string()), varnok_framework::quoted(ec.message()));
    return;
  }

  const fs::path current_file = current_daily_log_file_path(base_dir, instance_key);
  {
    GlobalState& g = global_state();
    std::lock_guard lock(g.mutex);
    if (!g.log_file_path) {
      g.log_file_path = current_file;
    } else if (*g.log_file_path != current_file) {
      fmt::print(stderr,
                 "[varnok] init_log called multiple times with different log file paths; keeping "
                 "the first one: prev={}, new={}\n",
                 varnok_framework::quoted(g.log_file_path->string()), varnok_framework::quoted(current_file.string()));
    }
  }

  auto file_writer = std::make_unique<DailyShardedFileWriter>(
      base_dir / fmt::format("varnok-kv-{}.log", instance_key), kLogRetentionDays);
  auto [file, file_guard] =
      NonBlockingWriter::start(make_file_sink(std::move(file_writer)), "varnok-log-file");

  const bool shm_ipc = shm_ipc_logs_enabled(env.shm_ipc_logs);
  UnionFilter file_filter{workspace_targets_filter(Level::Debug, Level::Warn),
                          third_party_log_target_overrides(shm_ipc, Level::Warn)};

  std::vector<std::string> invalid;
  TargetFilter console_filter = parse_directives(console_directives, &invalid);
  for (const std::string& directive : invalid) {
    fmt::print(stderr, "[varnok] ignoring invalid log directive '{}'\n", directive);
  }
  auto [console, console_guard] =
      NonBlockingWriter::start(make_fd_sink(STDOUT_FILENO), "varnok-log-out");
  const bool color = !(env.no_color && !env.no_color->empty());

  const Level max_level =
      std::max(Level::Debug, std::min(file_filter.max_level(), console_filter.max_level()));
  auto* dispatcher = new Dispatcher{std::move(file_filter), std::move(console_filter), file,
                                    console, color ? LineStyle::ConsoleColor : LineStyle::Console,
                                    std::move(extra)};
  Dispatcher* expected = nullptr;
  if (g_dispatcher.compare_exchange_strong(expected, dispatcher, std::memory_order_acq_rel)) {
    detail::g_max_level.store(static_cast<uint8_t>(max_level), std::memory_order_relaxed);
    varnok_framework::set_log_sink(&framework_sink);
  } else {
    delete dispatcher;
  }

  setup_global_log_guards(std::move(file_guard), std::move(console_guard));

  fmt::print(
      "[varnok] Logging initialized. base_dir={}, retention_days={}, current_file={}, "
      "instance_key='{}'\n",
      varnok_framework::quoted(base_dir.string()), kLogRetentionDays, varnok_framework::quoted(current_file.string()),
      instance_key);
  std::fflush(stdout);
}

void setup_global_log_guards(WriterGuard file_guard, WriterGuard console_guard) {
  GlobalState& g = global_state();
  std::lock_guard lock(g.mutex);
  if (!g.file_guard) g.file_guard.emplace(std::move(file_guard));
  if (!g.console_guard) g.console_guard.emplace(std::move(console_guard));
  // Guards not kept are released when the parameters go, stopping their writers.
}

}  // namespace varnok_util::log
