#include "varnok_kv/error/families.h"

#include <fmt/format.h>

#include "varnok_davad_contract/tagged_json.h"

namespace varnok_kv {
namespace {

VARNOK_KV_CONFIG_ERRORS(VARNOK_KV_ERROR_DISPLAY_D, config_error)
VARNOK_KV_API_ERRORS(VARNOK_KV_ERROR_DISPLAY_D, api_error)
VARNOK_KV_LEASE_MGR_ERRORS(VARNOK_KV_ERROR_DISPLAY_D, lease_mgr_error)

template <class Family>
std::string display_family(const Family& e) {
  return std::visit([](const auto& v) { return display_of(v); }, e.value);
}

}  // namespace

VARNOK_KV_ERROR_FAMILY_IMPL(ConfigError)
VARNOK_KV_ERROR_FAMILY_IMPL(ApiError)
VARNOK_KV_ERROR_FAMILY_IMPL(SharedMemError)
VARNOK_KV_ERROR_FAMILY_IMPL(UnreachableError)
VARNOK_KV_ERROR_FAMILY_IMPL(ClusterManagerExtError)
VARNOK_KV_ERROR_FAMILY_IMPL(MetricError)
VARNOK_KV_ERROR_FAMILY_IMPL(LeaseMgrError)
VARNOK_KV_ERROR_FAMILY_IMPL(TransferEngineError)
VARNOK_KV_ERROR_FAMILY_IMPL(P2pTransferError)

std::string ConfigError::display() const { return display_family(*this); }
std::string ApiError::display() const { return display_family(*this); }
std::string LeaseMgrError::display() const { return display_family(*this); }

}  // namespace varnok_kv
