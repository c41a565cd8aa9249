#include "fabric-lib/domain_group.h"

namespace fabric_lib {

SmallVec4<std::pair<uint64_t, uint64_t>> shard_single_transfer(uint64_t length, uint8_t count) {
  SmallVec4<std::pair<uint64_t, uint64_t>> out;
  if (length == 0 || count == 0) {
    out.emplace_back(0, length);
    return out;
  }
  constexpr uint64_t kAlign = 8192;
  uint64_t chunk = length / count + (length % count != 0 ? 1 : 0);
  if (chunk % kAlign != 0) chunk = chunk <= UINT64_MAX - kAlign ? (chunk / kAlign + 1) * kAlign : length;
  for (uint64_t offset = 0, n = 0; n < count && offset < length; ++n) {
    const uint64_t piece = std::min(length - offset, chunk);
    out.emplace_back(offset, piece);
    offset += piece;
  }
  return out;
}

}  // namespace fabric_lib
