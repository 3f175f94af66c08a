/*
 * Runs the six address bytes through a bitwise CRC-32 and keeps the top six bits as the hash
 * filter's index.
 */
#include "sim/rx_filter.h"

namespace sim {

unsigned multicastHashIndex(std::span<const std::uint8_t, 6> d) {
    constexpr std::uint32_t kPoly = 0x04C11DB7;
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t byte : d) {
        for (int bit = 0; bit < 8; ++bit, byte >>= 1) {
            const bool feedback = ((crc >> 31) ^ (byte & 1)) != 0;
            crc <<= 1;
            if (feedback)
                crc ^= kPoly;
        }
    }
    return crc >> 26;
}

}  // namespace sim
