#include "varnok_util/log/daily_file.h"
#include "varnok_util/log/writer.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace varnok_util::log {
using varnok_testing::read_file;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

Date ymd(int y, unsigned m, unsigned d) { return Date{year{y}, month{m}, day{d}}; }

void touch(const fs::path& p) { std::ofstream(p) << "old\n"; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(ShardDate, HookTable) {
  const auto now = sys_days{year{2026} / 3 / 4} + hours{5};
  const int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
  const std::string anchor_125 = std::to_string(now_s - 125);
  struct Case {
    std::optional<std::string> window, anchor;
    std::variant<Date, std::string> expected;
  };
  const std::string W(kShardWindowVar), A(kShardAnchorVar);
  const Case cases[] = {
      {std::nullopt, std::nullopt, ymd(2026, 3, 4)},
      {"  ", std::nullopt, ymd(2026, 3, 4)},
      {"60", anchor_125, ymd(2026, 1, 3)},
      {" +60 ", " " + anchor_125 + " ", ymd(2026, 1, 3)},
      {"1", std::to_string(now_s), ymd(2026, 1, 1)},
      {"0", anchor_125, W + " must be > 0"},
      {"-5", anchor_125, W + " must be > 0"},
      {"6x", anchor_125, W + " must be a positive integer: 6x"},
      {"99999999999999999999", anchor_125, W + " must be a positive integer: 99999999999999999999"},
      {"\xff", anchor_125, W + " must be valid utf-8"},
      {"60", std::nullopt, A + " is required when " + W + " is set"},
      {"60", "", A + " must be an integer unix timestamp: "},
      {"60", std::to_string(now_s + 1),
       fmt::format("test log shard anchor must not be in the future: anchor={}, ts={}", now_s + 1,
                   now_s)},
  };
  for (const Case& c : cases) {
    const auto got = shard_date_at(ShardHookEnv{c.window, c.anchor}, now);
    if (const Date* d = std::get_if<Date>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *d);
    } else {
      ASSERT_FALSE(got.has_value()) << c.window.value_or("");
      EXPECT_EQ(got.error().message, std::get<std::string>(c.expected));
    }
  }
}

TEST(ShardPaths, NamesAndErrors) {
  EXPECT_EQ(daily_sharded_log_path("/var/log/x/varnok-kv-a.log", ymd(2026, 3, 4)).value(),
            fs::path("/var/log/x/varnok-kv-a.2026-03-04.log"));
  EXPECT_EQ(daily_sharded_log_path("/d/app.txt", ymd(2026, 3, 4)).error().message,
            "log path must end with .log: /d/app.txt");
  EXPECT_EQ(daily_sharded_log_path("/d/", ymd(2026, 3, 4)).error().message,
            "log path must end with a valid utf-8 filename: /d/");
  EXPECT_EQ(parse_date("2025-12-01"), ymd(2025, 12, 1));
  EXPECT_EQ(parse_date("2025-02-30"), std::nullopt);
  EXPECT_EQ(parse_date("2025-12"), std::nullopt);
  EXPECT_EQ(parse_date("2025-12-01x"), std::nullopt);
}

TEST(ShardPaths, LatestAndReadable) {
  varnok_testing::TempDir tmp;
  const fs::path base = tmp.path() / "varnok-kv-a.log";
  EXPECT_EQ(resolve_readable_log_path(base), std::nullopt);
  EXPECT_EQ(display_runtime_log_path(base), base.string());
  touch(base);
  EXPECT_EQ(resolve_readable_log_path(base), base);  // only the base itself exists
  touch(tmp.path() / "varnok-kv-a.2025-12-01.log");
  touch(tmp.path() / "varnok-kv-a.2025-11-30.log");
  touch(tmp.path() / "varnok-kv-ab.2025-12-31.log");  // another base
  touch(tmp.path() / "varnok-kv-a.garbage.log");
  fs::create_directory(tmp.path() / "varnok-kv-a.2025-12-30.log");  // not a regular file
  EXPECT_EQ(latest_existing_daily_sharded_log_path(base), tmp.path() / "varnok-kv-a.2025-12-01.log");
  EXPECT_EQ(resolve_readable_log_path(base), tmp.path() / "varnok-kv-a.2025-12-01.log");
  const fs::path today = current_daily_log_file_path(tmp.path(), "a");
  touch(today);
  EXPECT_EQ(resolve_readable_log_path(base), today);
}

// A date the test moves by hand.
struct ManualDate {
  Date date;
  DailyShardedFileWriter::DateSource source() {
    return [this]() -> std::expected<Date, LogError> { return date; };
  }
};

TEST(DailyShardedFileWriter, SwitchesShardsAndPrunesByRetention) {
  varnok_testing::TempDir tmp;
  const fs::path dir = tmp.path() / "logs" / "nested";  // created on the first write
  fs::create_directories(dir);
  touch(dir / "svc.2025-12-01.log");   // older than the 31-day window of 2026-02-01
  touch(dir / "svc.2026-01-02.log");   // first day kept
  touch(dir / "svc.log");              // the base itself is never a shard
  touch(dir / "svcx.2020-01-01.log");  // other base
  touch(dir / "svc.bad-date.log");

  ManualDate clock{ymd(2026, 2, 1)};
  DailyShardedFileWriter writer(dir / "svc.log", 31, clock.source());
  ASSERT_EQ(writer.write("one\n").value(), 4u);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"svc.2026-01-02.log", "svc.log",
                                                  "svcx.2020-01-01.log", "svc.bad-date.log",
                                                  "svc.2026-02-01.log"}));
  ASSERT_TRUE(writer.write("two\n"));
  EXPECT_EQ(read_file(dir / "svc.2026-02-01.log"), "one\ntwo\n");

  clock.date = ymd(2026, 2, 2);  // the switch prunes 2026-01-02 now
  ASSERT_TRUE(writer.write("three\n"));
  EXPECT_EQ(read_file(dir / "svc.2026-02-02.log"), "three\n");
  EXPECT_FALSE(fs::exists(dir / "svc.2026-01-02.log"));
  EXPECT_TRUE(fs::exists(dir / "svc.2026-02-01.log"));
}

TEST(DailyShardedFileWriter, RetentionOneKeepsOnlyToday) {
  varnok_testing::TempDir tmp;
  ManualDate clock{ymd(2026, 1, 5)};
  DailyShardedFileWriter writer(tmp.path() / "r.log", 1, clock.source());
  ASSERT_TRUE(writer.write("a\n"));
  clock.date = ymd(2026, 1, 6);
  ASSERT_TRUE(writer.write("b\n"));
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"r.2026-01-06.log"});
}

TEST(DailyShardedFileWriter, DateErrorsFailWritesUntilFixed) {
  varnok_testing::TempDir tmp;
  bool broken = true;
  DailyShardedFileWriter writer(tmp.path() / "e.log", 31, [&]() -> std::expected<Date, LogError> {
    if (broken) return std::unexpected(LogError{"VARNOK_TEST_LOG_SHARD_WINDOW_SECONDS must be > 0"});
    return ymd(2026, 1, 1);
  });
  const auto failed = writer.write("lost\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "VARNOK_TEST_LOG_SHARD_WINDOW_SECONDS must be > 0");
  broken = false;
  ASSERT_TRUE(writer.write("kept\n"));
  EXPECT_EQ(read_file(tmp.path() / "e.2026-01-01.log"), "kept\n");
}

// A sink that holds the writer thread inside the first line until released.
class GateSink final : public LineSink {
 public:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
    std::vector<std::string> lines;
  };
  explicit GateSink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void write_line(std::string_view line) override {
    std::unique_lock lock(s_->m);
    s_->entered = true;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->open; });
    s_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<Shared> s_;
};

TEST(NonBlockingWriter, FullQueueDropsWithoutBlocking) {
  auto shared = std::make_shared<GateSink::Shared>();
  auto [writer, guard] = NonBlockingWriter::start(std::make_unique<GateSink>(shared), "t-writer", 4);
  ASSERT_TRUE(writer.push("l0"));
  {
    std::unique_lock lock(shared->m);
    ASSERT_TRUE(shared->cv.wait_for(lock, seconds(10), [&] { return shared->entered; }));
  }
  // l0 is being written; three more fill the queue; the rest are dropped at once.
  const auto start = steady_clock::now();
  for (int i = 1; i < 1000; ++i) writer.push("l" + std::to_string(i));
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  EXPECT_EQ(writer.dropped(), 996u);
  EXPECT_FALSE(writer.flush(milliseconds(50)));  // the sink is still stuck
  {
    std::lock_guard lock(shared->m);
    shared->open = true;
  }
  shared->cv.notify_all();
  ASSERT_TRUE(writer.flush(seconds(10)));
  std::lock_guard lock(shared->m);
  EXPECT_EQ(shared->lines, (std::vector<std::string>{"l0", "l1", "l2", "l3"}));
}

TEST(NonBlockingWriter, ReleasingTheGuardWritesQueuedLinesAndStops) {
  auto shared = std::make_shared<GateSink::Shared>();
  shared->open = true;
  auto [writer, guard] = NonBlockingWriter::start(std::make_unique<GateSink>(shared), "t-writer");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(writer.push(std::to_string(i)));
  guard = WriterGuard();
  EXPECT_EQ(shared->lines.size(), 100u);
  EXPECT_FALSE(writer.push("late"));
}

}  // namespace
}  // namespace varnok_util::log
