/*
 * Serialises the statistics counters into their dump image, one helper call per field. The helper
 * works by shifts, so the low byte comes first whatever the host's byte order.
 */
#include "sim/tally.h"

namespace sim {

namespace {

template <typename T>
void put(std::array<std::uint8_t, kTallyDumpBytes>& out, std::size_t offset, T value) {
    // The size of T sets the width: a 16-bit 0x1234 at offset 0x1C gives 0x34 there and 0x12 at
    // 0x1D.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[offset + i] = std::uint8_t(value >> (8 * i));
}

}  // namespace

std::array<std::uint8_t, kTallyDumpBytes> encodeTally(const TallyCounters& t) {
    std::array<std::uint8_t, kTallyDumpBytes> out{};
    put(out, 0x00, t.txOk);
    put(out, 0x08, t.rxOk);
    put(out, 0x10, t.txErrors);
    put(out, 0x18, t.rxErrors);
    put(out, 0x1C, t.rxMissed);
    put(out, 0x1E, t.alignErrors);
    put(out, 0x20, t.txOneCollision);
    put(out, 0x24, t.txMultiCollision);
    put(out, 0x28, t.rxOkPhysical);
    put(out, 0x30, t.rxOkBroadcast);
    put(out, 0x38, t.rxOkMulticast);
    put(out, 0x3C, t.txAborted);
    put(out, 0x3E, t.txUnderrun);
    return out;
}

}  // namespace sim
