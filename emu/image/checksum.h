// The PE checksum the kernel's loader checks before it runs a driver.
#pragma once

#include <cstdint>
#include <span>

namespace emu::image {

// The checksum of the file with the 4 bytes of its checksum field at
// fieldOffset counted as zero: the 16-bit one's-complement sum of the file
// plus its length.
std::uint32_t peChecksum(std::span<const std::uint8_t> file, std::size_t fieldOffset);

}  // namespace emu::image
