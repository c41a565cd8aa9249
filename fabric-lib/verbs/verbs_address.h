// Verbs addresses and the handshake record. A verbs domain is known to its peers by the raw form
// of its UD address (26 bytes: GID, LID, queue pair number and Q_Key, little-endian). The
// handshake that connects two domains carries the serialized form, with the integers as
// unsigned LEB128 varints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fabric_lib::verbs {

using Gid = std::array<uint8_t, 16>;

// Lowercase hexadecimal, 32 digits.
std::string gid_text(const Gid& gid);

// The one UD Q_Key every domain of the system uses.
inline constexpr uint32_t kSystemQkey = 0x5652'4b31;

inline constexpr size_t kRawAddressLen = 26;

struct VerbsUDAddress {
  Gid gid{};
  uint16_t lid = 0;
  uint32_t qp_num = 0;
  uint32_t qkey = 0;

  bool operator==(const VerbsUDAddress&) const = default;

  std::array<uint8_t, kRawAddressLen> to_raw() const;
  // Nothing unless `raw` is exactly 26 bytes.
  static std::optional<VerbsUDAddress> from_raw(std::span<const uint8_t> raw);

  void serialize(std::vector<uint8_t>& out) const;
  // Reads from `in` at `pos` and moves `pos` past what it read.
  static std::optional<VerbsUDAddress> deserialize(std::span<const uint8_t> in, size_t& pos);

  // VerbsUDAddress { gid: .., lid: .., qp_num: .., qkey: .. }; `alternate` puts one field a line.
  std::string debug_string(bool alternate = false) const;
};

// What one domain announces to another to bring up its two RC queue pairs.
struct PeerHandshakeInfo {
  VerbsUDAddress ud_addr;
  uint16_t lid = 0;
  Gid gid{};
  uint32_t msg_qp_num = 0;
  uint32_t msg_psn = 0;
  uint32_t rma_qp_num = 0;
  uint32_t rma_psn = 0;

  bool operator==(const PeerHandshakeInfo&) const = default;

  std::vector<uint8_t> serialize() const;
  // Trailing bytes are ignored; truncated input or an over-long varint gives nothing.
  static std::optional<PeerHandshakeInfo> deserialize(std::span<const uint8_t> in);
};

// Unsigned LEB128: 7 bits per byte, low group first, top bit set on every byte but the last.
void put_varint(std::vector<uint8_t>& out, uint64_t value);
std::optional<uint16_t> get_varint_u16(std::span<const uint8_t> in, size_t& pos);
std::optional<uint32_t> get_varint_u32(std::span<const uint8_t> in, size_t& pos);

}  // namespace fabric_lib::verbs
