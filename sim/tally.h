// The controller's own statistics counters and their 64-byte dump image.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

// Field order and widths follow the dump layout (offsets in the comments).
struct TallyCounters {
    std::uint64_t txOk = 0;              // 0x00
    std::uint64_t rxOk = 0;              // 0x08
    std::uint64_t txErrors = 0;          // 0x10
    std::uint32_t rxErrors = 0;          // 0x18
    std::uint16_t rxMissed = 0;          // 0x1C
    std::uint16_t alignErrors = 0;       // 0x1E
    std::uint32_t txOneCollision = 0;    // 0x20
    std::uint32_t txMultiCollision = 0;  // 0x24
    std::uint64_t rxOkPhysical = 0;      // 0x28
    std::uint64_t rxOkBroadcast = 0;     // 0x30
    std::uint32_t rxOkMulticast = 0;     // 0x38
    std::uint16_t txAborted = 0;         // 0x3C
    std::uint16_t txUnderrun = 0;        // 0x3E

    bool operator==(const TallyCounters&) const = default;
};

inline constexpr std::size_t kTallyDumpBytes = 64;

// The little-endian image the controller writes by DMA.
std::array<std::uint8_t, kTallyDumpBytes> encodeTally(const TallyCounters& t);

}  // namespace sim
