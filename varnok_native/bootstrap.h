// The native-library bootstrap that module initialisation runs first. The package installs the
// library folder "varnok_native.libs" next to its package folder, holding the verbs library, its
// provider libraries and their driver files besides the module's own libraries; the process is
// to use those copies, not the host's. `init_dynamic_libraries`:
//   1. finds the folder from the module's own file and publishes it in VARNOK_NATIVE_LIBS_DIR;
//   2. puts it first in LD_LIBRARY_PATH, dropping other copies of such a folder, so that child
//      processes find the same libraries first;
//   3. points RDMAV_DRIVERS and IBV_DRIVERS at the drivers of the folder's driver files;
//   4. loads the folder's verbs library and then its providers, globally, never to be unloaded;
//   5. checks in /proc/self/maps that this is the only such folder mapped.
// A failure is one message (the import's RuntimeError); what was done before it stays done.
// Nothing here starts a thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok_native::bootstrap {

namespace fs = std::filesystem;

struct BundledIbverbsDriverConfig {
  fs::path driver_file;
  std::string driver_name;
  fs::path provider_path;
};

struct BundledIbverbsDriverDiscovery {
  std::vector<fs::path> driver_files;              // sorted
  std::vector<BundledIbverbsDriverConfig> drivers;  // usable drivers, in driver-file order
  // Findings in the order made: "config_dir_missing:", "config_dir_empty:", "config_read_fail:",
  // "config_parse_fail:", "provider_missing:", "provider_ambiguous:", "config_ok:".
  std::vector<std::string> diagnostics;
  std::optional<fs::path> driver_dir;
};

std::expected<void, std::string> init_dynamic_libraries();

// The steps, for tests.

// The library folder of a module file: its package folder's sibling "varnok_native.libs".
std::optional<fs::path> libs_dir_of_module(const fs::path& module_file);
// The new LD_LIBRARY_PATH: the folder, then the earlier entries that are neither empty, the folder
// itself, inside another "varnok_native.libs", nor repeated.
std::string rebuild_ld_library_path(const std::string& libs_dir, std::optional<std::string_view> current);
// The driver name of a driver file's text: its first meaningful line must read "driver <name>".
std::optional<std::string> parse_driver_name(std::string_view text);
BundledIbverbsDriverDiscovery discover_bundled_ibverbs_driver_config(const fs::path& libs_dir);
// The verbs libraries to preload, sorted: the "libibverbs-*" files if any, else "libibverbs.so.1",
// else every "libibverbs*.so*" file.
std::vector<fs::path> choose_verbs_libraries(const fs::path& libs_dir);
// Loads the library (RTLD_NOW | RTLD_GLOBAL) and records "path_ok:", "path_fail:" or
// "path_invalid:" (a path holding a NUL byte, not tried).
bool preload_by_path(const fs::path& path, std::vector<std::string>& outcomes);
// The single-root check over the text of a memory map (none: the map could not be read, the
// check passes).
std::expected<void, std::string> check_single_libs_root(std::string_view authoritative_root,
                                                        std::optional<std::string_view> maps);
std::expected<void, std::string> enforce_single_varnok_native_libs_root(const fs::path& libs_dir);

}  // namespace varnok_native::bootstrap
