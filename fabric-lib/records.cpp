#include "fabric-lib/records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "fabric-lib/utils/hex.h"

namespace fabric_lib {

DomainAddress DomainAddress::copy_from(std::span<const uint8_t> bytes) {
  return DomainAddress(varnok_framework::Bytes::copy_from(std::as_bytes(bytes)));
}

DomainAddress DomainAddress::copy_from(std::span<const std::byte> bytes) {
  return DomainAddress(varnok_framework::Bytes::copy_from(bytes));
}

std::string DomainAddress::to_string() const { return hex_string(bytes()); }

bool MemoryRegionDescriptor::operator==(const MemoryRegionDescriptor& o) const {
  return ptr == o.ptr && std::equal(addr_rkey_list.begin(), addr_rkey_list.end(), o.addr_rkey_list.begin(),
                                    o.addr_rkey_list.end());
}

std::string to_json(const MemoryRegionDescriptor& d) {
  nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
  for (const auto& [addr, rkey] : d.addr_rkey_list) {
    nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
    for (uint8_t b : addr.bytes()) bytes.push_back(b);
    pairs.push_back(nlohmann::ordered_json::array({std::move(bytes), rkey}));
  }
  nlohmann::ordered_json j;
  j["ptr"] = d.ptr;
  j["addr_rkey_list"] = std::move(pairs);
  return j.dump();
}

namespace {

std::string type_name(const nlohmann::json& j) {
  if (j.is_number_unsigned()) return fmt::format("integer `{}`", j.get<uint64_t>());
  if (j.is_number_integer()) return fmt::format("integer `{}`", j.get<int64_t>());
  if (j.is_number_float()) return fmt::format("floating point `{}`", j.get<double>());
  if (j.is_string()) return fmt::format("string {}", j.dump());
  if (j.is_boolean()) return fmt::format("boolean `{}`", j.get<bool>());
  if (j.is_null()) return "null";
  if (j.is_array()) return "sequence";
  return "map";
}

DescriptorDecodeError bad(const nlohmann::json& j, std::string_view what) {
  return {fmt::format("invalid type: {}, expected {}", type_name(j), what)};
}

constexpr std::string_view kStruct = "struct MemoryRegionDescriptor";

std::expected<uint64_t, DescriptorDecodeError> unsigned_of(const nlohmann::json& j, uint64_t max) {
  if (!j.is_number_unsigned() || j.get<uint64_t>() > max) {
    return std::unexpected(bad(j, fmt::format("an unsigned integer up to {} in {}", max, kStruct)));
  }
  return j.get<uint64_t>();
}

}  // namespace

std::expected<MemoryRegionDescriptor, DescriptorDecodeError> descriptor_from_json(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(DescriptorDecodeError{fmt::format("malformed JSON, expected {}", kStruct)});
  if (!j.is_object()) return std::unexpected(bad(j, kStruct));
  auto ptr_it = j.find("ptr");
  auto list_it = j.find("addr_rkey_list");
  if (ptr_it == j.end() || list_it == j.end()) {
    return std::unexpected(DescriptorDecodeError{
        fmt::format("missing field `{}`, expected {}", ptr_it == j.end() ? "ptr" : "addr_rkey_list", kStruct)});
  }
  MemoryRegionDescriptor d;
  auto ptr = unsigned_of(*ptr_it, std::numeric_limits<uint64_t>::max());
  if (!ptr) return std::unexpected(ptr.error());
  d.ptr = *ptr;
  if (!list_it->is_array()) return std::unexpected(bad(*list_it, fmt::format("a sequence of pairs in {}", kStruct)));
  for (const auto& pair : *list_it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_array()) {
      return std::unexpected(bad(pair, fmt::format("an (address, rkey) pair in {}", kStruct)));
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(pair[0].size());
    for (const auto& b : pair[0]) {
      auto v = unsigned_of(b, 255);
      if (!v) return std::unexpected(v.error());
      bytes.push_back(static_cast<uint8_t>(*v));
    }
    auto rkey = unsigned_of(pair[1], std::numeric_limits<uint64_t>::max());
    if (!rkey) return std::unexpected(rkey.error());
    d.addr_rkey_list.emplace_back(DomainAddress::copy_from(std::span<const uint8_t>(bytes)), *rkey);
  }
  return d;
}

void KnownPeers::add(const DomainAddress& address) {
  std::unique_lock lock(mu_);
  set_.insert(address);
}

void KnownPeers::remove(const DomainAddress& address) {
  std::unique_lock lock(mu_);
  set_.erase(address);
}

bool KnownPeers::contains(const DomainAddress& address) const {
  std::shared_lock lock(mu_);
  return set_.contains(address);
}

}  // namespace fabric_lib
