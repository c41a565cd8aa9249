#include "varnok_kv/init_dag/model.h"

#include <fmt/format.h>

namespace varnok_kv::framework_init_generated {

namespace {
struct ResourceNames {
  std::string_view name;
  std::string_view node;
};
constexpr std::array<ResourceNames, kResourceCount> kResourceNames = {{
    {"cluster_member_watch_ready", "res:cluster_member_watch_ready"},
    {"owner_shared_mem_bundle_ready", "res:owner_shared_mem_bundle_ready"},
    {"prom_remote_write_wait_ready", "res:prom_remote_write_wait_ready"},
}};
}  // namespace

std::string_view resource_name(ResourceId id) { return kResourceNames.at(static_cast<std::size_t>(id)).name; }
std::string_view resource_node_name(ResourceId id) { return kResourceNames.at(static_cast<std::size_t>(id)).node; }

std::string InitError::chain_text() const { return fmt::format("{}", fmt::join(chain_, ": ")); }

}  // namespace varnok_kv::framework_init_generated
