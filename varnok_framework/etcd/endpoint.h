// Turns an endpoint list into a gRPC channel target. "host:port" and "http://host:port" are plain
// addresses; "https://" is refused (connections are plain text), as are other schemes, paths and
// addresses without a port. One endpoint becomes one address (names go through DNS); several
// become one load-balanced address list (names are resolved once, here).
#pragma once

#include <span>
#include <string>

#include "varnok_framework/etcd/client.h"

namespace varnok_framework::etcd {

struct ChannelTarget {
  std::string target;         // e.g. "ipv4:127.0.0.1:2379,127.0.0.1:2380" or "dns:///etcd:2379"
  bool round_robin = false;   // several addresses: spread calls over them
};

Result<ChannelTarget> channel_target(std::span<const std::string> endpoints);

}  // namespace varnok_framework::etcd
