#include "fabric-lib/verbs/verbs_address.h"

#include <fmt/format.h>

#include <cstring>

#include "fabric-lib/utils/hex.h"

namespace fabric_lib::verbs {

std::string gid_text(const Gid& gid) { return hex_string(std::span<const uint8_t>(gid)); }

std::array<uint8_t, kRawAddressLen> VerbsUDAddress::to_raw() const {
  std::array<uint8_t, kRawAddressLen> raw{};
  std::memcpy(raw.data(), gid.data(), 16);
  for (int i = 0; i < 2; ++i) raw[16 + i] = static_cast<uint8_t>(lid >> (8 * i));
  for (int i = 0; i < 4; ++i) raw[18 + i] = static_cast<uint8_t>(qp_num >> (8 * i));
  for (int i = 0; i < 4; ++i) raw[22 + i] = static_cast<uint8_t>(qkey >> (8 * i));
  return raw;
}

std::optional<VerbsUDAddress> VerbsUDAddress::from_raw(std::span<const uint8_t> raw) {
  if (raw.size() != kRawAddressLen) return std::nullopt;
  VerbsUDAddress a;
  std::memcpy(a.gid.data(), raw.data(), 16);
  a.lid = static_cast<uint16_t>(raw[16] | raw[17] << 8);
  for (int i = 0; i < 4; ++i) a.qp_num |= uint32_t{raw[18 + i]} << (8 * i);
  for (int i = 0; i < 4; ++i) a.qkey |= uint32_t{raw[22 + i]} << (8 * i);
  return a;
}

void put_varint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

namespace {
// At most `max_bytes` bytes; the last allowed byte may not continue nor exceed `last_max`.
std::optional<uint64_t> get_varint(std::span<const uint8_t> in, size_t& pos, size_t max_bytes, uint8_t last_max) {
  uint64_t value = 0;
  for (size_t i = 0; i < max_bytes; ++i) {
    if (pos >= in.size()) return std::nullopt;
    const uint8_t b = in[pos++];
    if (i + 1 == max_bytes && b > last_max) return std::nullopt;
    value |= uint64_t{static_cast<uint8_t>(b & 0x7f)} << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}
}  // namespace

std::optional<uint16_t> get_varint_u16(std::span<const uint8_t> in, size_t& pos) {
  auto v = get_varint(in, pos, 3, 3);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::optional<uint32_t> get_varint_u32(std::span<const uint8_t> in, size_t& pos) {
  auto v = get_varint(in, pos, 5, 15);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

void VerbsUDAddress::serialize(std::vector<uint8_t>& out) const {
  out.insert(out.end(), gid.begin(), gid.end());
  put_varint(out, lid);
  put_varint(out, qp_num);
  put_varint(out, qkey);
}

std::optional<VerbsUDAddress> VerbsUDAddress::deserialize(std::span<const uint8_t> in, size_t& pos) {
  if (in.size() < pos + 16) return std::nullopt;
  VerbsUDAddress a;
  std::memcpy(a.gid.data(), in.data() + pos, 16);
  pos += 16;
  auto lid = get_varint_u16(in, pos);
  if (!lid) return std::nullopt;
  auto qp = get_varint_u32(in, pos);
  if (!qp) return std::nullopt;
  auto qkey = get_varint_u32(in, pos);
  if (!qkey) return std::nullopt;
  a.lid = *lid;
  a.qp_num = *qp;
  a.qkey = *qkey;
  return a;
}

std::string VerbsUDAddress::debug_string(bool alternate) const {
  if (alternate) {
    return fmt::format("VerbsUDAddress {{\n    gid: {},\n    lid: {},\n    qp_num: {},\n    qkey: {},\n}}",
                       gid_text(gid), lid, qp_num, qkey);
  }
  return fmt::format("VerbsUDAddress {{ gid: {}, lid: {}, qp_num: {}, qkey: {} }}", gid_text(gid), lid, qp_num, qkey);
}

std::vector<uint8_t> PeerHandshakeInfo::serialize() const {
  std::vector<uint8_t> out;
  out.reserve(64);
  ud_addr.serialize(out);
  put_varint(out, lid);
  out.insert(out.end(), gid.begin(), gid.end());
  put_varint(out, msg_qp_num);
  put_varint(out, msg_psn);
  put_varint(out, rma_qp_num);
  put_varint(out, rma_psn);
  return out;
}

std::optional<PeerHandshakeInfo> PeerHandshakeInfo::deserialize(std::span<const uint8_t> in) {
  size_t pos = 0;
  PeerHandshakeInfo h;
  auto addr = VerbsUDAddress::deserialize(in, pos);
  if (!addr) return std::nullopt;
  h.ud_addr = *addr;
  auto lid = get_varint_u16(in, pos);
  if (!lid || in.size() < pos + 16) return std::nullopt;
  h.lid = *lid;
  std::memcpy(h.gid.data(), in.data() + pos, 16);
  pos += 16;
  for (uint32_t* field : {&h.msg_qp_num, &h.msg_psn, &h.rma_qp_num, &h.rma_psn}) {
    auto v = get_varint_u32(in, pos);
    if (!v) return std::nullopt;
    *field = *v;
  }
  return h;
}

}  // namespace fabric_lib::verbs
