// The records that cross the modules of the fabric library and its boundary to the RDMA transfer
// backend: identifiers and handles, domain addresses, the memory region descriptor that hosts
// exchange (with its JSON form), devices and the set of peers a caller knows.
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "varnok_framework/bytes.h"

namespace fabric_lib {

// One submitted transfer, send or receive; unique per transfer engine. Ids the engine hands out
// keep bit 63 clear; the domain group marks its child writes with it.
using TransferId = uint64_t;
// A registered region; its value is the region's start address, never 0.
using MemoryRegionHandle = uint64_t;
// The key a peer uses to write into a region through one domain.
using MemoryRegionRemoteKey = uint64_t;
using PeerGroupHandle = uint32_t;

struct HostDevice {
  bool operator==(const HostDevice&) const = default;
};
struct CudaDevice {
  uint8_t ordinal;
  bool operator==(const CudaDevice&) const = default;
};
// Where a region lives. This library refuses device memory.
using Device = std::variant<HostDevice, CudaDevice>;

// The bytes that identify one opened domain to its peers; copies share the bytes.
class DomainAddress {
 public:
  DomainAddress() = default;
  static DomainAddress copy_from(std::span<const uint8_t> bytes);
  static DomainAddress copy_from(std::span<const std::byte> bytes);

  std::span<const uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
  }
  size_t size() const noexcept { return bytes_.size(); }
  // Lowercase hexadecimal, two digits per byte.
  std::string to_string() const;

  bool operator==(const DomainAddress& o) const noexcept {
    return bytes_.as_string_view() == o.bytes_.as_string_view();
  }
  size_t hash() const noexcept { return std::hash<std::string_view>{}(bytes_.as_string_view()); }

 private:
  explicit DomainAddress(varnok_framework::Bytes b) : bytes_(std::move(b)) {}
  varnok_framework::Bytes bytes_;
};

struct DomainAddressHash {
  size_t operator()(const DomainAddress& a) const noexcept { return a.hash(); }
};

template <class T>
using SmallVec4 = boost::container::small_vector<T, 4>;

using AddrRkeyList = SmallVec4<std::pair<DomainAddress, MemoryRegionRemoteKey>>;

// What a host publishes so that peers can write into one of its regions: one (address, remote
// key) pair per domain of the owner's group, pair i belonging to domain i.
struct MemoryRegionDescriptor {
  uint64_t ptr = 0;
  AddrRkeyList addr_rkey_list;

  bool operator==(const MemoryRegionDescriptor& o) const;
};

struct DescriptorDecodeError {
  std::string text;
};

// {"ptr":<u64>,"addr_rkey_list":[[[<byte>,...],<u64>],...]}, compact.
std::string to_json(const MemoryRegionDescriptor& d);
std::expected<MemoryRegionDescriptor, DescriptorDecodeError> descriptor_from_json(std::string_view text);

// The remote domains this process accepts a connection from without having contacted them
// first: the cluster members the caller knows. Shared between the caller and the domains.
class KnownPeers {
 public:
  void add(const DomainAddress& address);
  void remove(const DomainAddress& address);
  bool contains(const DomainAddress& address) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<DomainAddress, DomainAddressHash> set_;
};

}  // namespace fabric_lib
