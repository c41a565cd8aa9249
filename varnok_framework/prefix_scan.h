// Key bounds for paged prefix scans over byte-string keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnok_framework::prefix_scan {

// The smallest key after `key`: the key and one zero byte.
std::string prefix_scan_key_after(std::string_view key);
// The exclusive end of all keys starting with `prefix`; nullopt when the scan runs to the end of
// the key space (empty or all-0xFF prefix).
std::optional<std::string> prefix_scan_range_end_exclusive(std::string_view prefix);

}  // namespace varnok_framework::prefix_scan
