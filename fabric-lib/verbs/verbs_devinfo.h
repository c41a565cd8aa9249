// Verbs device discovery: the host's device list and one port of one device as a domain
// description. A list with no device is a success.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fabric-lib/error.h"

struct ibv_device;

namespace fabric_lib::verbs {

class VerbsDeviceInfo;

// The array ibv_get_device_list returned; freed when the last handle (the list or a device
// description taken from it) goes.
class VerbsDeviceList {
 public:
  static FabricResult<VerbsDeviceList> get_all_devices();

  int32_t count() const noexcept;
  // Port `port` of device `index` (< count), addressed through GID table entry `gid_index`.
  VerbsDeviceInfo device(size_t index, uint8_t port = 1, uint8_t gid_index = 0) const;

  struct Array;

 private:
  explicit VerbsDeviceList(std::shared_ptr<const Array> array) : array_(std::move(array)) {}
  std::shared_ptr<const Array> array_;
};

class VerbsDeviceInfo {
 public:
  VerbsDeviceInfo(std::shared_ptr<const VerbsDeviceList::Array> list, size_t index, uint8_t port, uint8_t gid_index)
      : list_(std::move(list)), index_(index), port_(port), gid_index_(gid_index) {}

  // The device's kernel name (mlx5_0), invalid UTF-8 replaced.
  std::string name() const;
  // Bits per second from the port's sysfs rate file; 0 when it cannot be read.
  uint64_t link_speed() const;
  ibv_device* device() const;
  uint8_t port() const noexcept { return port_; }
  uint8_t gid_index() const noexcept { return gid_index_; }

 private:
  std::shared_ptr<const VerbsDeviceList::Array> list_;
  size_t index_;
  uint8_t port_;
  uint8_t gid_index_;
};

// The link speed in bits per second of a sysfs rate text ("100 Gb/sec (4X EDR)"): the number
// before the first space, in Gb/s, saturated into 64 bits; 0 when it is not a number.
uint64_t parse_rate_text(std::string_view text);

}  // namespace fabric_lib::verbs
