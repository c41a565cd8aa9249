// A runtime to drive the SSD store's tasks from a test, roots on distinct devices, and a persist
// and a whole load of the store run to completion.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "testing/temp_dir.h"
#include "varnok_framework/runtime.h"
#include "varnok_kv/ssd/kv_ssd_storage.h"

namespace varnok_kv::kv_ssd_storage::testing {

inline std::shared_ptr<varnok_framework::Runtime> test_runtime() {
  static auto rt = varnok_framework::Runtime::create({.name = "ssd-test", .worker_threads = 2});
  return rt;
}

template <class T>
T run(varnok_framework::Task<T> task) {
  auto r = test_runtime()->block_on(std::move(task));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// True when a file created in `dir` can be opened for direct I/O.
inline bool accepts_direct_io(const std::filesystem::path& dir) {
  const auto probe = dir / ".odirect-probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
  if (fd >= 0) ::close(fd);
  std::filesystem::remove(probe);
  return fd >= 0;
}

inline std::uint64_t device_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// A scratch directory under `base` (another file system than the temp dir), removed at the end.
struct ScratchDir {
  explicit ScratchDir(const std::filesystem::path& base) {
    std::string tmpl = (base / "varnok-ssd-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path path;
};

inline std::expected<KvSsdPersistGuard, KvError> persist(KvSsdStorage& s, const std::string& k,
                                                         const std::vector<std::byte>& v, std::uint64_t put = 1) {
  return run(s.persist_from_addr(k, {put, 0}, v.data(), v.size()));
}

inline std::expected<std::vector<std::byte>, KvError> load(KvSsdStorage& s, const std::string& k, std::size_t len,
                                                           std::uint64_t put = 1) {
  std::vector<std::byte> out(len);
  auto r = run(s.load_into_addr(k, {put, 0}, reinterpret_cast<std::uint64_t>(out.data()), len, len));
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace varnok_kv::kv_ssd_storage::testing

namespace varnok_kv::kv_ssd_storage {
template <class T>
varnok_framework::JoinHandle<T> test_runtime_spawn(varnok_framework::Task<T> task) {
  return testing::test_runtime()->spawn(std::move(task));
}
}  // namespace varnok_kv::kv_ssd_storage
