// Collects the log events of one target while a test holds the capture on. Logging is set up once
// per process (console at error level, files in a throwaway directory); every test of the process
// shares the one sink. Needs varnok_util.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "varnok_util/log/log.h"
#include "varnok_util/log/setup.h"

namespace varnok_testing {

class LogCapture final : public varnok_util::log::ExtraSink {
 public:
  struct Line {
    varnok_util::log::Level level;
    std::string message;
    bool operator==(const Line&) const = default;
  };

  static LogCapture& instance() {
    static const std::shared_ptr<LogCapture> sink = [] {
      static const TempDir dir("varnok-log-capture");
      auto s = std::make_shared<LogCapture>();
      varnok_util::log::LogEnv env;
      env.varnok_log = "error";
      varnok_util::log::init_log_with_env(dir.path(), "log-capture", s, env);
      return s;
    }();
    return *sink;
  }

  // Starts collecting the events of `target` (exactly), dropping what was collected before.
  void start(std::string target) {
    std::lock_guard lock(mu_);
    target_ = std::move(target);
    lines_.clear();
  }
  void stop() {
    std::lock_guard lock(mu_);
    target_.reset();
  }
  // What was collected so far, after the events already emitted have reached the sink.
  std::vector<Line> lines() const {
    varnok_util::log::flush();
    std::lock_guard lock(mu_);
    return lines_;
  }

  void on_event(const varnok_util::log::Event& e) override {
    std::lock_guard lock(mu_);
    if (target_ && e.target == *target_) lines_.push_back(Line{e.level, std::string(e.message)});
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> target_;
  std::vector<Line> lines_;
};

}  // namespace varnok_testing
