// Member records and state set-up shared by the tier manager tests.
#pragma once

#include "communication_core/p2p/tier_manager/tier_state.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace communication_core::tier_manager::testing {

inline Member member(std::string id, int64_t start, std::string role,
                     std::initializer_list<std::pair<const std::string, std::string>> meta = {},
                     std::optional<uint16_t> port = 7000) {
  Member m;
  m.id = std::move(id);
  m.addresses = {"10.0.0.1"};
  m.port = port;
  m.node_start_time = start;
  m.metadata = meta;
  if (!role.empty()) m.metadata["role"] = std::move(role);
  return m;
}

// Metadata naming a share-group owner.
inline std::pair<const std::string, std::string> owner_id(std::string id) {
  return {"shared_storage_node_id", std::move(id)};
}
inline std::pair<const std::string, std::string> owner_start(int64_t s) {
  return {"shared_storage_node_start_time", std::to_string(s)};
}

inline PeerGen gen(std::string id, int64_t start = 1) { return PeerGen{std::move(id), start}; }

}  // namespace communication_core::tier_manager::testing
