#include "varnok_framework/prefix_scan.h"

namespace varnok_framework::prefix_scan {

std::string prefix_scan_key_after(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 1);
  out.append(key);
  out.push_back('\0');
  return out;
}

std::optional<std::string> prefix_scan_range_end_exclusive(std::string_view prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.remove_suffix(1);
  if (prefix.empty()) return std::nullopt;
  std::string end(prefix);
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

}  // namespace varnok_framework::prefix_scan
