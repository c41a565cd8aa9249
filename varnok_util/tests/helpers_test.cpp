#include "varnok_util/atomic_file.h"
#include "varnok_util/fs_statvfs.h"
#include "varnok_util/fs_watch.h"
#include "varnok_util/git_version_build_record.h"
#include "varnok_util/limitrate.h"
#include "varnok_util/read_file.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace varnok_util {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// Only the named file is ever left behind: on success with the new content and the asked mode,
// on failure untouched, and no temporary sibling either way.
TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  varnok_testing::TempDir tmp;
  const auto file = tmp.path() / "record";
  ASSERT_TRUE(write_file_atomic(file, "first"));
  ASSERT_TRUE(write_file_atomic(file, "second", 0640));
  EXPECT_EQ(varnok_testing::read_file(file), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Renaming over a non-empty directory fails after the temporary was written.
  std::filesystem::create_directory(tmp.path() / "dir");
  std::ofstream(tmp.path() / "dir" / "inner") << "x";
  auto refused = write_file_atomic(tmp.path() / "dir", "content");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().op, "rename");
  EXPECT_NE(refused.error().err, 0);
  auto no_dir = write_file_atomic(tmp.path() / "missing" / "x", "content");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().op, "open");

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "record"}));
}

TEST(FsWatch, ReadinessAndSignatures) {
  varnok_testing::TempDir tmp;
  const std::string dir = tmp.path().string();
  std::ofstream(tmp.path() / "a") << "1";
  std::ofstream(tmp.path() / "b") << "2";
  EXPECT_TRUE(fs_watch::are_files_ready(dir, {}));
  const std::vector<std::string> two{"a", "b"}, three{"a", "missing", "b"};
  EXPECT_TRUE(fs_watch::are_files_ready(dir, two));
  EXPECT_FALSE(fs_watch::are_files_ready(dir, three));

  const std::string a = (tmp.path() / "a").string();
  const auto before = fs_watch::get_file_signature(a).value();
  EXPECT_EQ(fs_watch::get_file_signature(a).value(), before);
  // Replacing the file changes the inode even within the same mtime tick.
  std::ofstream(tmp.path() / "a.new") << "3";
  std::filesystem::rename(tmp.path() / "a.new", a);
  EXPECT_NE(fs_watch::get_file_signature(a).value(), before);

  const std::string missing = dir + "/missing";
  EXPECT_EQ(fs_watch::get_file_signature(missing).error(),
            "Failed to stat file '" + missing + "': No such file or directory");
}

TEST(FsStatvfs, NormalizeLabel) {
  const std::pair<std::string, std::string> cases[] = {
      {"  /data/x/  ", "/data/x"}, {"///", "/"}, {"/", "/"}, {"data/x", ""}, {"", ""}, {" ", ""},
      {"/a//", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fs_statvfs::normalize_abs_dir_label(in), out) << in;
}

TEST(FsStatvfs, MountPointTable) {
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 8:2 / /data rw shared:2 - ext4 /dev/sdb1 rw\r\n"
      "31 30 8:3 / /data/x rw shared:3 - xfs /dev/sdc1 rw\n"
      "32 22 8:4 / /mnt/my\\040disk rw - ext4 /dev/sdd1 rw\n"
      "garbage line without separator\n"
      "33 22 8:5 / - ext4 short\n";
  const std::pair<std::string, std::string> found[] = {
      {"/data/x/y", "/data/x"}, {"/data/xy", "/data"}, {"/other", "/"},
      {"/data/x", "/data/x"},   {"/data/", "/data"},   {"/mnt/my disk/sub", "/mnt/my disk"},
  };
  for (const auto& [dir, mount] : found) {
    EXPECT_EQ(fs_statvfs::mount_point_in(dir, mountinfo).value(), mount) << dir;
  }
  const auto relative = fs_statvfs::mount_point_in("data/x", mountinfo);
  EXPECT_EQ(relative.error().message, "path must be an absolute directory");
  EXPECT_EQ(relative.error().code, std::errc::invalid_argument);
  EXPECT_EQ(fs_statvfs::mount_point_in("/a", "1 2 3 4 /b x - y\n").error().message,
            "mount point not found for dir: /a");
  EXPECT_EQ(fs_statvfs::mount_point_in("/a", "1 2 3 4 /\\377 x - y\n").error().message,
            "mountinfo path is not utf-8");
  // The real table always has "/".
  EXPECT_TRUE(fs_statvfs::mount_point_for_abs_dir("/").has_value());
}

TEST(FsStatvfs, UsedTotal) {
  const auto usage = fs_statvfs::statvfs_used_total("/").value();
  EXPECT_GT(usage.total, 0u);
  EXPECT_LE(usage.used, usage.total);
  EXPECT_EQ(fs_statvfs::statvfs_used_total("/tmp\0x"s).error().message, "path contains NUL");
  EXPECT_EQ(fs_statvfs::statvfs_used_total("/no/such/dir").error().code.value(), ENOENT);
}

TEST(LimitRate, IntervalsPerKey) {
  limitrate::RateLimiter limiter;
  const auto t0 = steady_clock::now();
  const struct {
    int at_s;
    bool allowed;
  } steps[] = {{0, true}, {10, false}, {31, true}, {35, false}, {61, true}};
  for (const auto& s : steps) {
    EXPECT_EQ(limiter.allow_at("k", seconds(30), false, t0 + seconds(s.at_s)), s.allowed) << s.at_s;
  }
  EXPECT_TRUE(limiter.allow_at("other", seconds(30), false, t0 + seconds(35)));
  // Suppressed first firing still starts the interval.
  EXPECT_FALSE(limiter.allow_at("quiet", seconds(30), true, t0));
  EXPECT_FALSE(limiter.allow_at("quiet", seconds(30), true, t0 + seconds(29)));
  EXPECT_TRUE(limiter.allow_at("quiet", seconds(30), true, t0 + seconds(30)));
  // A key idle for 30 minutes is forgotten: it fires (or is suppressed) as if new.
  EXPECT_FALSE(limiter.allow_at("quiet", hours(1), true, t0 + seconds(30) + minutes(30)));
  EXPECT_TRUE(limitrate::allow("process-wide", seconds(30)));
  EXPECT_FALSE(limitrate::allow("process-wide", seconds(30)));
}

TEST(LimitRate, ConcurrentCallersFireOncePerInterval) {
  limitrate::RateLimiter limiter;
  const auto now = steady_clock::now();
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) fired += limiter.allow_at("k", seconds(30), false, now);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fired.load(), 1);
}

TEST(ReadFile, WholeFileOrTheReason) {
  varnok_testing::TempDir dir;
  const auto path = (dir.path() / "f").string();
  std::ofstream(path) << std::string(100000, 'x');
  auto read = read_file(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 100000u);
  auto missing = read_file((dir.path() / "none").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, (dir.path() / "none").string() + ": No such file or directory");
  EXPECT_FALSE(read_file(dir.path().string()).has_value());  // a directory
}

TEST(GitVersion, FortyHexDigits) {
  const std::string_view id = git_version_build_record::get_current_git_commitid();
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string_view::npos);
}

}  // namespace
}  // namespace varnok_util
