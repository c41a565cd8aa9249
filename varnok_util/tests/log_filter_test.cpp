#include "varnok_util/log/filter.h"
#include "varnok_util/log/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace varnok_util::log {
namespace {

std::string appended(std::string_view level, std::string_view skip = {}) {
  std::string out;
  for (std::string_view target : rewrite_targets()) {
    if (target == skip) continue;
    out += ",";
    out += target;
    out += "=";
    out += level;
  }
  return out;
}

TEST(ConsoleDirectives, RewriteTable) {
  ASSERT_EQ(rewrite_targets().size(), 19u);
  EXPECT_EQ(rewrite_targets().back(), "varnok_util::concurrent_cache");
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"debug", "info" + appended("debug")},
      {"DEBUG", "info" + appended("debug")},
      {"info", "info" + appended("info")},
      {"warn", "warn" + appended("warn")},
      {"warn,info", "warn,info" + appended("warn")},
      {"varnok_kv=trace,info", "varnok_kv=trace,info" + appended("info", "varnok_kv")},
      {" varnok_kv = trace , debug ,", "varnok_kv = trace,info" + appended("debug", "varnok_kv")},
      {"varnok_kv=trace", "varnok_kv=trace"},
      {" , ,, ", " , ,, "},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rewrite_console_directives(c.input), c.expected) << "input: '" << c.input << "'";
  }
}

TEST(ConsoleDirectives, ParseAndMatchLongestPrefix) {
  std::vector<std::string> invalid;
  const TargetFilter f =
      parse_directives("warn, varnok_kv=debug,varnok_kv::client=error, bogus, x=loud", &invalid);
  EXPECT_EQ(invalid, (std::vector<std::string>{"bogus", "x=loud"}));
  EXPECT_EQ(f.default_level(), Level::Warn);
  EXPECT_TRUE(f.admits(Level::Debug, "varnok_kv::master"));
  EXPECT_FALSE(f.admits(Level::Warn, "varnok_kv::client::pool"));
  EXPECT_TRUE(f.admits(Level::Error, "varnok_kv::client"));
  EXPECT_FALSE(f.admits(Level::Info, "other"));
  EXPECT_TRUE(f.admits(Level::Warn, "other"));
  EXPECT_EQ(f.max_level(), Level::Debug);
  // Without a bare level only errors pass elsewhere.
  EXPECT_EQ(parse_directives("varnok_kv=trace").default_level(), Level::Error);
  EXPECT_FALSE(parse_directives("off").admits(Level::Error, "x"));
}

TEST(FileFilter, OwnComponentsAtDebugShmIpcOnRequest) {
  for (const bool shm : {false, true}) {
    const UnionFilter f{workspace_targets_filter(Level::Debug, Level::Warn),
                        third_party_log_target_overrides(shm, Level::Warn)};
    EXPECT_TRUE(f.admits(Level::Debug, "varnok_kv::client"));
    EXPECT_TRUE(f.admits(Level::Debug, "fabric_lib::domain"));
    EXPECT_FALSE(f.admits(Level::Info, "hyper::client"));
    EXPECT_TRUE(f.admits(Level::Warn, "hyper::client"));
    EXPECT_EQ(f.admits(Level::Debug, "varnok_shm_ipc::port"), shm);
    EXPECT_FALSE(f.admits(Level::Trace, "varnok_kv"));
  }
}

TEST(FileFilter, ShmIpcFlagValues) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{std::nullopt, false}, {"", false},      {"  ", false}, {"0", false},
                        {"No", false},         {" false ", false}, {"FALSE", false},
                        {"\xff", false},       {"1", true},      {"off", true}, {"yes", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(shm_ipc_logs_enabled(c.value), c.on) << (c.value ? *c.value : "<unset>");
  }
}

TEST(LineFormat, FileAndConsoleForms) {
  using namespace std::chrono;
  const auto t = sys_days{year{2026} / 1 / 1} + hours{8} + minutes{30} + microseconds{1500};
  const Field fields[] = {kv("peer", "n\"1"), kv("count", 3)};
  const Event e{Level::Info, "varnok_kv::client", "connected", fields, t};
  std::string file;
  format_line(file, e, LineStyle::File);
  EXPECT_EQ(file, "2026-01-01T08:30:00Z  INFO varnok_kv::client: connected peer=\"n\\\"1\" count=3\n");
  std::string console;
  format_line(console, e, LineStyle::Console);
  EXPECT_EQ(console,
            "2026-01-01T08:30:00.001500Z  INFO varnok_kv::client: connected peer=\"n\\\"1\" count=3\n");
  std::string colored;
  format_line(colored, e, LineStyle::ConsoleColor);
  EXPECT_NE(colored.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace varnok_util::log
