#include "varnok_native/bootstrap.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "varnok_framework/text.h"

namespace varnok_native::bootstrap {

namespace {

constexpr std::string_view kLibsDirName = "varnok_native.libs";
constexpr std::string_view kLocateFailed = "varnok_native wheel bootstrap could not locate module-local varnok_native.libs";

// The ["a", "b"] form of a list of texts in messages.
template <class Range>
std::string quoted_list(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    varnok_framework::append_quoted(out, item);
  }
  return out + "]";
}

bool is_utf8_name(const fs::path& path) { return varnok_framework::is_valid_utf8(path.filename().native()); }

// The entries of a folder with valid UTF-8 names; unreadable entries are skipped.
std::vector<fs::path> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (is_utf8_name(it->path())) out.push_back(it->path());
  }
  return out;
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string lossy(const fs::path& path) { return varnok_framework::utf8_lossy(path.native()); }

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::optional<fs::path> own_module_file() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&own_module_file), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0') {
    return std::nullopt;
  }
  const std::string_view name(info.dli_fname);
  if (!varnok_framework::is_valid_utf8(name)) return std::nullopt;
  fs::path path(name);
  if (path.is_relative()) {
    std::error_code ec;
    path = fs::absolute(path, ec);
    if (ec) return std::nullopt;
  }
  return path;
}

bool has_component(const fs::path& path, std::string_view component) {
  return std::any_of(path.begin(), path.end(), [&](const fs::path& c) { return c.native() == component; });
}

// The text of a file, or the reason it cannot be read as UTF-8 text.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
  if (!varnok_framework::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::optional<fs::path> libs_dir_of_module(const fs::path& module_file) {
  const fs::path package = module_file.parent_path();
  if (!module_file.has_relative_path() || !package.has_relative_path()) return std::nullopt;
  return package.parent_path() / kLibsDirName;
}

std::string rebuild_ld_library_path(const std::string& libs_dir, std::optional<std::string_view> current) {
  std::vector<std::string> entries{libs_dir};
  if (current && varnok_framework::is_valid_utf8(*current)) {
    std::string_view rest = *current;
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view piece = varnok_framework::trim(rest.substr(0, colon));
      const bool keep = !piece.empty() && piece != libs_dir && !has_component(fs::path(piece), kLibsDirName) &&
                        std::find(entries.begin(), entries.end(), piece) == entries.end();
      if (keep) entries.emplace_back(piece);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return fmt::format("{}", fmt::join(entries, ":"));
}

std::optional<std::string> parse_driver_name(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = varnok_framework::trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto words = split_words(line);
    // A NUL byte could not go into the driver variables; such a file is as unusable as a bad one.
    if (words.size() != 2 || words[0] != "driver" || words[1].find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    return std::string(words[1]);
  }
  return std::nullopt;
}

BundledIbverbsDriverDiscovery discover_bundled_ibverbs_driver_config(const fs::path& libs_dir) {
  BundledIbverbsDriverDiscovery out;
  const fs::path driver_dir = libs_dir / "libibverbs.d";
  if (!is_dir(driver_dir)) {
    out.diagnostics.push_back(fmt::format("config_dir_missing:{}", lossy(driver_dir)));
    return out;
  }
  out.driver_dir = driver_dir;
  for (auto& entry : list_dir(driver_dir)) {
    if (entry.filename().native().ends_with(".driver")) out.driver_files.push_back(std::move(entry));
  }
  std::sort(out.driver_files.begin(), out.driver_files.end());
  if (out.driver_files.empty()) out.diagnostics.push_back(fmt::format("config_dir_empty:{}", lossy(driver_dir)));

  std::vector<fs::path> search_dirs{libs_dir};
  if (is_dir(libs_dir / "libibverbs")) search_dirs.push_back(libs_dir / "libibverbs");
  for (const auto& file : out.driver_files) {
    auto text = read_text(file);
    if (!text) {
      out.diagnostics.push_back(fmt::format("config_read_fail:{}:{}", lossy(file), text.error()));
      continue;
    }
    auto name = parse_driver_name(*text);
    if (!name) {
      out.diagnostics.push_back(fmt::format("config_parse_fail:{}", lossy(file)));
      continue;
    }
    const std::string prefix = fmt::format("lib{}-rdmav", *name);
    std::vector<fs::path> matches;
    for (const auto& dir : search_dirs) {
      for (auto& entry : list_dir(dir)) {
        const std::string n = entry.filename().native();
        if (n.starts_with(prefix) && n.find(".so") != std::string::npos) matches.push_back(std::move(entry));
      }
    }
    std::sort(matches.begin(), matches.end());
    if (matches.empty()) {
      out.diagnostics.push_back(fmt::format("provider_missing:{}=>driver={}", lossy(file), *name));
    } else if (matches.size() > 1) {
      std::vector<std::string> texts;
      for (const auto& m : matches) texts.push_back(lossy(m));
      out.diagnostics.push_back(fmt::format("provider_ambiguous:{}=>driver={}=>candidates={}", lossy(file), *name,
                                            fmt::join(texts, ",")));
    } else {
      out.diagnostics.push_back(
          fmt::format("config_ok:{}=>driver={}=>provider={}", lossy(file), *name, lossy(matches.front())));
      out.drivers.push_back({file, std::move(*name), matches.front()});
    }
  }
  return out;
}

std::vector<fs::path> choose_verbs_libraries(const fs::path& libs_dir) {
  std::vector<fs::path> candidates;
  for (auto& entry : list_dir(libs_dir)) {
    const std::string n = entry.filename().native();
    if (n.starts_with("libibverbs") && n.find(".so") != std::string::npos) candidates.push_back(std::move(entry));
  }
  std::sort(candidates.begin(), candidates.end());
  std::vector<fs::path> dashed;
  for (const auto& c : candidates) {
    const std::string n = c.filename().native();
    if (n.starts_with("libibverbs-") && n.size() > 10) dashed.push_back(c);
  }
  if (!dashed.empty()) return dashed;
  for (const auto& c : candidates) {
    if (c.filename() == "libibverbs.so.1") return {c};
  }
  return candidates;
}

bool preload_by_path(const fs::path& path, std::vector<std::string>& outcomes) {
  const std::string text = lossy(path);
  if (text.find('\0') != std::string::npos) {
    outcomes.push_back(fmt::format("path_invalid:{}", text));
    return false;
  }
  // Never closed: the libraries stay for the life of the process.
  const bool loaded = ::dlopen(text.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr;
  outcomes.push_back(fmt::format("{}:{}", loaded ? "path_ok" : "path_fail", text));
  return loaded;
}

std::expected<void, std::string> check_single_libs_root(std::string_view authoritative_root,
                                                        std::optional<std::string_view> maps) {
  if (!maps) return {};
  std::set<std::string> relevant;
  std::string_view rest = *maps;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.find(kLibsDirName) != std::string_view::npos) relevant.emplace(line);
  }
  std::set<std::string> roots;
  for (const auto& line : relevant) {
    for (const auto word : split_words(line)) {
      if (word.find(kLibsDirName) == std::string_view::npos) continue;
      fs::path rebuilt;
      bool found = false;
      for (const auto& component : fs::path(word)) {
        rebuilt /= component;
        if (component.native() == kLibsDirName) {
          found = true;
          break;
        }
      }
      if (found) roots.insert(rebuilt.native());
      break;
    }
  }
  std::string message;
  if (roots.size() >= 2) {
    message = fmt::format("multiple varnok_native.libs roots detected; authoritative_root=Some({}) loaded_roots={}",
                          varnok_framework::quoted(authoritative_root), quoted_list(roots));
  } else if (roots.size() == 1 && *roots.begin() != authoritative_root) {
    message = fmt::format(
        "loaded varnok_native.libs root does not match authoritative root; authoritative_root={} loaded_root={}",
        authoritative_root, *roots.begin());
  } else {
    return {};
  }
  return std::unexpected(fmt::format("{}; call_site=init_dynamic_libraries relevant_loaded_libraries={}", message,
                                     quoted_list(relevant)));
}

std::expected<void, std::string> enforce_single_varnok_native_libs_root(const fs::path& libs_dir) {
  std::ifstream in("/proc/self/maps", std::ios::binary);
  std::optional<std::string> maps;
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.bad()) maps = text.str();
  }
  return check_single_libs_root(lossy(libs_dir), maps);
}

std::expected<void, std::string> init_dynamic_libraries() {
  const auto module_file = own_module_file();
  const auto libs_dir = module_file ? libs_dir_of_module(*module_file) : std::nullopt;
  if (!libs_dir) return std::unexpected(std::string(kLocateFailed));
  const std::string libs_text = lossy(*libs_dir);
  if (!is_dir(*libs_dir)) {
    return std::unexpected(fmt::format("varnok_native requires a bundled wheel-local runtime under {}", libs_text));
  }
  set_env("VARNOK_NATIVE_LIBS_DIR", libs_text);
  const char* current = std::getenv("LD_LIBRARY_PATH");
  set_env("LD_LIBRARY_PATH", rebuild_ld_library_path(
                                 libs_text, current ? std::optional<std::string_view>(current) : std::nullopt));

  const auto discovery = discover_bundled_ibverbs_driver_config(*libs_dir);
  std::set<std::string> driver_names;
  for (const auto& driver : discovery.drivers) driver_names.insert(driver.driver_name);
  if (driver_names.empty()) {
    return std::unexpected(fmt::format("varnok_native wheel bootstrap found no valid bundled libibverbs drivers under {}: {}",
                                       libs_text, quoted_list(discovery.diagnostics)));
  }
  const std::string driver_list = fmt::format("{}", fmt::join(driver_names, ":"));
  set_env("RDMAV_DRIVERS", driver_list);
  set_env("IBV_DRIVERS", driver_list);

  const auto verbs = choose_verbs_libraries(*libs_dir);
  if (verbs.empty()) {
    return std::unexpected(fmt::format("varnok_native wheel bootstrap found no bundled libibverbs candidates under {}", libs_text));
  }
  std::vector<std::string> providers;
  for (const auto& driver : discovery.drivers) {
    std::string text = lossy(driver.provider_path);
    if (std::find(providers.begin(), providers.end(), text) == providers.end()) providers.push_back(std::move(text));
  }
  std::sort(providers.begin(), providers.end());
  if (providers.empty()) {
    return std::unexpected(fmt::format("varnok_native wheel bootstrap found no bundled ibverbs providers under {}", libs_text));
  }

  std::vector<std::string> outcomes;
  for (const auto& library : verbs) {
    if (!preload_by_path(library, outcomes)) {
      return std::unexpected(fmt::format("varnok_native failed to preload bundled libibverbs candidate {} from {}; outcomes={}",
                                         lossy(library), libs_text, quoted_list(outcomes)));
    }
  }
  for (const auto& provider : providers) {
    if (!preload_by_path(provider, outcomes)) {
      return std::unexpected(fmt::format("varnok_native failed to preload bundled ibverbs provider {} from {}; outcomes={}",
                                         provider, libs_text, quoted_list(outcomes)));
    }
  }
  return enforce_single_varnok_native_libs_root(*libs_dir);
}

}  // namespace varnok_native::bootstrap
