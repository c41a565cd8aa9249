// Child processes for tests: spawned with posix_spawn, killed and reaped when the handle goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok_testing {

class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH). `extra_env` entries ("K=V") are added to
  // the parent's environment; `output_file`, when set, receives stdout and stderr.
  static ChildProcess spawn(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extra_env = {},
                            const std::string& output_file = {});

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits for the exit; returns the wait status, or nullopt when the timeout passed first.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Waits until `output_file` (where the child writes) holds `needle`, the child has exited or
  // `limit` passed; returns the file's text then.
  std::string wait_output(const std::filesystem::path& output_file, std::string_view needle,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));
  // SIGTERM, then SIGKILL after `grace`; returns the wait status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago. Callers must cope with losing the race.
int pick_free_port();

}  // namespace varnok_testing
