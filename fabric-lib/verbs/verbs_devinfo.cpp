#include "fabric-lib/verbs/verbs_devinfo.h"

#include <infiniband/verbs.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "varnok_util/log/log.h"
#include "varnok_framework/text.h"

namespace fabric_lib::verbs {

struct VerbsDeviceList::Array {
  ibv_device** devices = nullptr;
  int32_t count = 0;
  ~Array() {
    if (devices != nullptr) ::ibv_free_device_list(devices);
  }
};

FabricResult<VerbsDeviceList> VerbsDeviceList::get_all_devices() {
  int count = 0;
  errno = 0;
  ibv_device** devices = ::ibv_get_device_list(&count);
  if (devices == nullptr) return std::unexpected(FabricLibError::verbs("ibv_get_device_list", errno));
  VARNOK_EVENT(Level::Info, "fabric_lib::verbs::verbs_devinfo", VARNOK_FIELDS(kv("num_devices", count)),
               "ibv_get_device_list completed");
  auto array = std::make_shared<Array>();
  array->devices = devices;
  array->count = count;
  return VerbsDeviceList(std::move(array));
}

int32_t VerbsDeviceList::count() const noexcept { return array_->count; }

VerbsDeviceInfo VerbsDeviceList::device(size_t index, uint8_t port, uint8_t gid_index) const {
  return VerbsDeviceInfo(array_, index, port, gid_index);
}

ibv_device* VerbsDeviceInfo::device() const { return list_->devices[index_]; }

std::string VerbsDeviceInfo::name() const { return varnok_framework::utf8_lossy(device()->name); }

uint64_t VerbsDeviceInfo::link_speed() const {
  const std::string path = std::string(device()->ibdev_path) + "/ports/" + std::to_string(port_) + "/rate";
  std::ifstream in(path);
  if (!in) return 0;
  std::stringstream text;
  text << in.rdbuf();
  return parse_rate_text(text.str());
}

uint64_t parse_rate_text(std::string_view text) {
  text = varnok_framework::trim(text);
  text = text.substr(0, text.find(' '));
  double gbps = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), gbps);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  const double bps = gbps * 1e9;
  if (std::isnan(bps) || bps <= 0) return 0;
  if (bps >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bps);
}

}  // namespace fabric_lib::verbs
