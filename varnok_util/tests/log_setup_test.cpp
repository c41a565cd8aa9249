// The set-up is process-wide and reads the environment, so each scenario runs in a child process
// (this binary, running the disabled child test) with its own variables.
#include "varnok_util/log/daily_file.h"
#include "varnok_util/log/setup.h"
#include "varnok_framework/framework_log.h"

#include "testing/poll.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace varnok_util::log {
using varnok_testing::read_file;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

int64_t unix_now() { return duration_cast<seconds>(system_clock::now().time_since_epoch()).count(); }

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class RecordingSink final : public ExtraSink {
 public:
  void on_event(const Event& e) override {
    std::string line = std::string(e.target) + ":" + std::string(e.message);
    for (const Field& f : e.fields) line += " " + std::string(f.name) + "=" + f.value;
    events.push_back(line);
  }
  std::vector<std::string> events;
};

// Runs one scenario named by VARNOK_TEST_LOG_SCENARIO in VARNOK_TEST_LOG_DIR.
TEST(LogSetupChild, DISABLED_Run) {
  const std::string scenario = env_or_empty("VARNOK_TEST_LOG_SCENARIO");
  const fs::path dir = env_or_empty("VARNOK_TEST_LOG_DIR");
  if (scenario == "levels") {
    init_log(dir, "a");
    VARNOK_DEBUG("varnok_kv::client", "own debug");
    VARNOK_EVENT(Level::Error, "varnok_kv::client", VARNOK_FIELDS(kv("k", 1), kv("s", "t")),
                 "own error");
    VARNOK_TRACE("varnok_kv::client", "own trace");
    VARNOK_INFO("thirdparty::x", "other info");
    VARNOK_WARN("thirdparty::x", "other warn");
    varnok_framework::log(varnok_framework::LogLevel::Debug, "varnok_framework::task_registry",
                          "framework event {}", 7);
  } else if (scenario == "shards") {
    init_log(dir, "b");
    VARNOK_INFO("varnok_kv", "first window");
    ASSERT_TRUE(flush());
    const int64_t anchor = std::stoll(env_or_empty("VARNOK_TEST_LOG_SHARD_ANCHOR_UNIX_SECONDS"));
    ASSERT_TRUE(varnok_testing::eventually([&] { return unix_now() >= anchor + 3; }, std::chrono::seconds(30),
                                           milliseconds(50)));  // into the next window
    VARNOK_INFO("varnok_kv", "second window");
  } else if (scenario == "second_call") {
    init_log(dir, "c1");
    init_log(dir, "c2");
    VARNOK_INFO("varnok_kv", "after second call");
  } else if (scenario == "extra") {
    auto sink = std::make_shared<RecordingSink>();
    init_log_with_extra_layer(dir, "d", sink);
    VARNOK_EVENT(Level::Debug, "varnok_mq::consumer", VARNOK_FIELDS(kv("offset", 7)), "own");
    VARNOK_INFO("thirdparty", "dropped");
    VARNOK_WARN("thirdparty", "kept");
    EXPECT_EQ(sink->events,
              (std::vector<std::string>{"varnok_mq::consumer:own offset=7", "thirdparty:kept"}));
  } else if (scenario == "bad_dir") {
    init_log(dir / "sub", "e");
    VARNOK_ERROR("varnok_kv", "nowhere");
  } else {
    FAIL() << "unknown scenario " << scenario;
  }
  EXPECT_TRUE(flush());
}

struct ChildResult {
  int status;
  std::string output;
};

ChildResult run_child(const std::string& scenario, const fs::path& dir,
                      std::vector<std::string> env) {
  const fs::path out = dir.parent_path() / (scenario + ".out");
  env.push_back("VARNOK_TEST_LOG_SCENARIO=" + scenario);
  env.push_back("VARNOK_TEST_LOG_DIR=" + dir.string());
  auto child = varnok_testing::ChildProcess::spawn(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=LogSetupChild.DISABLED_Run"},
      env, out.string());
  const std::optional<int> status = child.wait_for(seconds(60));
  EXPECT_TRUE(status.has_value()) << "child " << scenario << " did not finish";
  return ChildResult{status.value_or(-1), read_file(out)};
}

class LogSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VARNOK_LOG", "NO_COLOR", "VARNOK_ENABLE_SHM_IPC_LOGS",
                             "VARNOK_TEST_LOG_SHARD_WINDOW_SECONDS",
                             "VARNOK_TEST_LOG_SHARD_ANCHOR_UNIX_SECONDS"}) {
      if (std::getenv(name) != nullptr) GTEST_SKIP() << name << " is set in the test environment";
    }
  }
  varnok_testing::TempDir tmp_;
  fs::path dir_ = tmp_.path() / "logs";
  // One synthetic day per 1000 s starting a moment ago: the shard is 2026-01-01.
  std::vector<std::string> day_one_env() {
    return {"VARNOK_TEST_LOG_SHARD_WINDOW_SECONDS=1000",
            "VARNOK_TEST_LOG_SHARD_ANCHOR_UNIX_SECONDS=" + std::to_string(unix_now() - 1)};
  }
};

TEST_F(LogSetup, FileKeepsOwnDebugWhateverTheConsoleLevel) {
  const std::regex own_debug(
      R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ DEBUG varnok_kv::client: own debug\n)");
  const std::regex own_error(
      R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ERROR varnok_kv::client: own error k=1 s="t"\n)");
  for (const std::string level : {"error", "trace"}) {
    SCOPED_TRACE(level);
    fs::remove_all(dir_);
    auto env = day_one_env();
    env.push_back("VARNOK_LOG=" + level);
    env.push_back("NO_COLOR=1");
    const ChildResult r = run_child("levels", dir_, env);
    ASSERT_EQ(r.status, 0) << r.output;

    const std::string file = read_file(dir_ / "varnok-kv-a.2026-01-01.log");
    EXPECT_TRUE(std::regex_search(file, own_debug)) << file;
    EXPECT_TRUE(std::regex_search(file, own_error)) << file;
    EXPECT_NE(file.find(" WARN thirdparty::x: other warn"), std::string::npos);
    EXPECT_NE(file.find("DEBUG varnok_framework::task_registry: framework event 7"),
              std::string::npos);
    EXPECT_EQ(file.find("other info"), std::string::npos);
    EXPECT_EQ(file.find("own trace"), std::string::npos);

    // Console: UTC with microseconds, no colour under NO_COLOR.
    EXPECT_TRUE(std::regex_search(
        r.output, std::regex(R"(\d\d:\d\d:\d\d\.\d{6}Z ERROR varnok_kv::client: own error)")));
    EXPECT_EQ(r.output.find("own trace"), std::string::npos);
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.output.find("own debug") != std::string::npos, level == "trace");
    EXPECT_EQ(r.output.find("other info") != std::string::npos, level == "trace");
    EXPECT_NE(r.output.find("[varnok] Logging initialized. base_dir=\"" + dir_.string() +
                            "\", retention_days=31, current_file=\"" +
                            (dir_ / "varnok-kv-a.2026-01-01.log").string() + "\", instance_key='a'"),
              std::string::npos)
        << r.output;
  }
}

TEST_F(LogSetup, LinesLandInTheWindowShardAndOldShardsArePruned) {
  fs::create_directories(dir_);
  for (const char* name : {"varnok-kv-b.2025-11-01.log", "varnok-kv-b.2025-12-15.log",
                           "varnok-kv-b.log", "varnok-kv-bb.2025-01-01.log"}) {
    std::ofstream(dir_ / name) << "old\n";
  }
  const ChildResult r =
      run_child("shards", dir_,
                {"VARNOK_TEST_LOG_SHARD_WINDOW_SECONDS=3",
                 "VARNOK_TEST_LOG_SHARD_ANCHOR_UNIX_SECONDS=" + std::to_string(unix_now())});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string day1 = read_file(dir_ / "varnok-kv-b.2026-01-01.log");
  const std::string day2 = read_file(dir_ / "varnok-kv-b.2026-01-02.log");
  EXPECT_NE(day1.find("first window"), std::string::npos) << day1;
  EXPECT_EQ(day1.find("second window"), std::string::npos) << day1;
  EXPECT_NE(day2.find("second window"), std::string::npos) << day2;
  // Cutoff of 31 days before 2026-01-01 is 2025-12-02.
  EXPECT_FALSE(fs::exists(dir_ / "varnok-kv-b.2025-11-01.log"));
  for (const char* kept : {"varnok-kv-b.2025-12-15.log", "varnok-kv-b.log",
                           "varnok-kv-bb.2025-01-01.log"}) {
    EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
  }
}

TEST_F(LogSetup, SecondCallWarnsAndKeepsTheFirstFile) {
  const ChildResult r = run_child("second_call", dir_, day_one_env());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[varnok] init_log called multiple times with different log file "
                          "paths; keeping the first one: prev=\"" +
                          (dir_ / "varnok-kv-c1.2026-01-01.log").string() + "\", new=\"" +
                          (dir_ / "varnok-kv-c2.2026-01-01.log").string() + "\""),
            std::string::npos)
      << r.output;
  EXPECT_NE(read_file(dir_ / "varnok-kv-c1.2026-01-01.log").find("after second call"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "varnok-kv-c2.2026-01-01.log"));
}

TEST_F(LogSetup, ExtraSinkGetsTheFileFilter) {
  const ChildResult r = run_child("extra", dir_, day_one_env());
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(LogSetup, UncreatableDirectoryIsReportedAndLoggingStaysOff) {
  std::ofstream(tmp_.path() / "file") << "x";
  const fs::path dir = tmp_.path() / "file";
  const ChildResult r = run_child("bad_dir", dir, day_one_env());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Failed to create log directory \"" + (dir / "sub").string() + "\""),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("nowhere"), std::string::npos);
  EXPECT_EQ(r.output.find("Logging initialized"), std::string::npos);
}

}  // namespace
}  // namespace varnok_util::log
