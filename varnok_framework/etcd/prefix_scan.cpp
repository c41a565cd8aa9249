#include "varnok_framework/etcd/prefix_scan.h"

namespace varnok_framework::etcd {

std::string debug_key_bytes(std::string_view key) {
  std::string out = "[";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(key[i])));
  }
  out += ']';
  return out;
}

}  // namespace varnok_framework::etcd
