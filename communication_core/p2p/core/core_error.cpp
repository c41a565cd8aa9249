#include "communication_core/p2p/core/core_error.h"

#include "varnok_framework/panic.h"

namespace communication_core {

std::pair<int32_t, std::vector<std::byte>> to_code_and_json(const P2pError& e) {
  std::string json;
  json.reserve(128);
  e.write_json(json);
  auto* b = reinterpret_cast<const std::byte*>(json.data());
  return {e.code(), std::vector<std::byte>(b, b + json.size())};
}

}  // namespace communication_core
