// Lowercase hexadecimal text of bytes, two digits per byte, no separators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fabric_lib {

std::string hex_string(std::span<const std::byte> bytes);
std::string hex_string(std::span<const uint8_t> bytes);

}  // namespace fabric_lib
