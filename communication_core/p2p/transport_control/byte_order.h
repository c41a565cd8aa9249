// Fixed-width integer loads and stores in an explicit byte order, for the hand-laid frame headers
// of the peer protocol.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace communication_core::p2p {

namespace byte_order_detail {
template <class T>
T to_order(T v, std::endian order) {
  return order == std::endian::native ? v : std::byteswap(v);
}
}  // namespace byte_order_detail

template <class T>
T load_uint(const std::byte* p, std::endian order) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return byte_order_detail::to_order(v, order);
}

template <class T>
void store_uint(std::byte* p, T v, std::endian order) {
  v = byte_order_detail::to_order(v, order);
  std::memcpy(p, &v, sizeof v);
}

inline uint32_t load_le32(const std::byte* p) { return load_uint<uint32_t>(p, std::endian::little); }
inline uint64_t load_le64(const std::byte* p) { return load_uint<uint64_t>(p, std::endian::little); }
inline uint32_t load_be32(const std::byte* p) { return load_uint<uint32_t>(p, std::endian::big); }
inline void store_le32(std::byte* p, uint32_t v) { store_uint(p, v, std::endian::little); }
inline void store_le64(std::byte* p, uint64_t v) { store_uint(p, v, std::endian::little); }
inline void store_be32(std::byte* p, uint32_t v) { store_uint(p, v, std::endian::big); }

}  // namespace communication_core::p2p
