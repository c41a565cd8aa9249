// The crash classifier: each fault kind prints its line and ends the process with SIGABRT; a
// handler installed before it still runs; a stack overflow is reported from the alternate stack.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "testing/temp_dir.h"
#include "varnok_kv/startup/crash_classifier.h"

namespace {

using varnok_kv::startup::install_sigsegv_classifier;

// Inside the never-mapped first page, but not null: a null store is undefined behaviour that the
// sanitizer build stops at before the fault happens.
volatile int* volatile g_unmapped = reinterpret_cast<volatile int*>(64);

void write_unmapped() { *g_unmapped = 1; }

void write_read_only() {
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// A read past the end of a file mapping that covers more than the file.
void read_past_mapped_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  void* mapped = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  std::printf("%d\n", static_cast<volatile const char*>(mapped)[4096]);
}

volatile bool g_deeper = true;

int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (!g_deeper) return frame[0];
  return recurse(depth + 1) + frame[0];
}

void previous_handler(int) {
  constexpr char kText[] = "previous handler ran\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, kText, sizeof(kText) - 1);
}

// Libraries this binary links may have installed fault handlers of their own at load time; each
// case starts from the defaults (or its own handler) so that it sees what the classifier does.
void install_on_defaults() {
  for (int signal : {SIGSEGV, SIGBUS, SIGABRT}) std::signal(signal, SIG_DFL);
  install_sigsegv_classifier();
}

class CrashClassifierDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CrashClassifierDeathTest, EachFaultKindPrintsItsLineAndAborts) {
  EXPECT_EXIT(
      {
        install_on_defaults();
        write_unmapped();
      },
      ::testing::KilledBySignal(SIGABRT), "^\\[varnok_kv\\] SIGSEGV \\(SEGV_MAPERR\\): address not mapped\n$");
  EXPECT_EXIT(
      {
        install_on_defaults();
        write_read_only();
      },
      ::testing::KilledBySignal(SIGABRT),
      "^\\[varnok_kv\\] SIGSEGV \\(SEGV_ACCERR\\): invalid permissions for mapped address \\(likely write to "
      "read-only mapping\\)\n$");
  varnok_testing::TempDir dir;
  EXPECT_EXIT(
      {
        install_on_defaults();
        read_past_mapped_file(dir.path() / "short");
      },
      ::testing::KilledBySignal(SIGABRT), "^\\[varnok_kv\\] SIGBUS \\(BUS_ADRERR\\): nonexistent physical address");
}

TEST_F(CrashClassifierDeathTest, TheHandlerFoundBeforeRunsAfterTheLineAndASecondInstallKeepsTheChain) {
  EXPECT_EXIT(
      {
        std::signal(SIGABRT, SIG_DFL);
        std::signal(SIGSEGV, &previous_handler);
        install_sigsegv_classifier();
        install_sigsegv_classifier();
        write_unmapped();
      },
      ::testing::KilledBySignal(SIGABRT),
      "^\\[varnok_kv\\] SIGSEGV \\(SEGV_MAPERR\\): address not mapped\nprevious handler ran\n$");
}

TEST_F(CrashClassifierDeathTest, AStackOverflowIsReportedFromTheAlternateStack) {
  EXPECT_EXIT(
      {
        install_on_defaults();
        recurse(0);
      },
      ::testing::KilledBySignal(SIGABRT), "^\\[varnok_kv\\] SIGSEGV");
}

}  // namespace
