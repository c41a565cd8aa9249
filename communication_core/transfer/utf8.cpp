#include "communication_core/transfer/utf8.h"

#include <cstdint>

namespace communication_core::transfer {

std::optional<Utf8Fault> first_invalid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return Utf8Fault{i, 1};
    }
    for (size_t k = 1; k <= need; ++k) {
      const uint8_t lower = k == 1 ? lo : 0x80;
      const uint8_t upper = k == 1 ? hi : 0xBF;
      if (i + k >= n || s[i + k] < lower || s[i + k] > upper) return Utf8Fault{i, k};
    }
    i += need + 1;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (const auto fault = first_invalid_utf8(bytes)) {
    out.append(bytes.substr(0, fault->offset));
    out += "\xEF\xBF\xBD";
    bytes.remove_prefix(fault->offset + fault->length);
  }
  out.append(bytes);
  return out;
}

}  // namespace communication_core::transfer
