// A temporary directory removed with everything in it when the object goes, and reading back
// the files tests and child processes write.
#pragma once

#include <filesystem>
#include <string>

namespace varnok_testing {

// The whole file, or "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "varnok-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace varnok_testing
