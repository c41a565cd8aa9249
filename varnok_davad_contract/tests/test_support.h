// Small helpers of the contract tests: hex literals, byte vectors, and readable P2pError output.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "varnok_davad_contract/p2p_error.h"

namespace varnok_davad_contract::testing {

// "bf0b 0000" -> {0xbf, 0x0b, 0x00, 0x00}; spaces are ignored.
inline std::vector<std::byte> hex(std::string_view text) {
  std::vector<std::byte> out;
  int high = -1;
  for (const char c : text) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::byte>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::vector<std::byte> bytes_of(std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return {p, p + text.size()};
}

}  // namespace varnok_davad_contract::testing

namespace varnok_davad_contract::p2p {
inline void PrintTo(const P2pError& error, std::ostream* os) { *os << error.debug(); }
inline std::ostream& operator<<(std::ostream& os, const P2pError& error) { return os << error.display(); }
}  // namespace varnok_davad_contract::p2p
