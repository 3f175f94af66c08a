// The receive address filter: station address, broadcast, the 64-bit
// multicast hash and "all physical".
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace sim {

using MacAddress = std::array<std::uint8_t, 6>;

// Frame classes by destination address. Inline: every received frame is
// classified twice, by the filter and by the tally.
enum class AddressClass { Unicast, Multicast, Broadcast };
inline AddressClass classify(std::span<const std::uint8_t, 6> d) {
    // The group bit first: most frames are unicast and need no more.
    if (!(d[0] & 0x01))
        return AddressClass::Unicast;
    for (std::uint8_t b : d)
        if (b != 0xFF)
            return AddressClass::Multicast;
    return AddressClass::Broadcast;
}

// Bit index (0-63) in the hash filter for a group address: the top six bits
// of the Ethernet CRC-32 of the six address bytes (bits fed least
// significant first, register preset to all ones, no final inversion).
// Index 0-31 is a bit of MAR0, 32-63 a bit of MAR4.
unsigned multicastHashIndex(std::span<const std::uint8_t, 6> destination);

struct RxFilterSettings {
    std::uint32_t rxConfig = 0;  // accept bits 0x01, 0x02, 0x04, 0x08
    std::uint64_t hash = 0;      // MAR4 in the high half, MAR0 in the low
    MacAddress station{};
};

// RxConfig's accept bits.
inline constexpr std::uint32_t kAcceptAllPhysical = 0x01;
inline constexpr std::uint32_t kAcceptStation = 0x02;
inline constexpr std::uint32_t kAcceptMulticast = 0x04;
inline constexpr std::uint32_t kAcceptBroadcast = 0x08;

// Whether a frame with this destination passes the filter. 0x01 accepts
// every unicast destination; group frames still need 0x04 (with their hash
// bit set) or 0x08 (broadcast). Inline: every frame from the wire asks.
inline bool filterAccepts(const RxFilterSettings& s, std::span<const std::uint8_t, 6> d) {
    switch (classify(d)) {
    case AddressClass::Broadcast:
        return (s.rxConfig & kAcceptBroadcast) != 0;
    case AddressClass::Multicast:
        return (s.rxConfig & kAcceptMulticast) != 0 && ((s.hash >> multicastHashIndex(d)) & 1) != 0;
    case AddressClass::Unicast:
        if (s.rxConfig & kAcceptAllPhysical)
            return true;
        return (s.rxConfig & kAcceptStation) != 0 && std::equal(d.begin(), d.end(), s.station.begin());
    }
    return false;
}

}  // namespace sim
