#include "sim/rx_filter.h"

#include <algorithm>

namespace sim {

namespace {
constexpr std::uint32_t kAcceptAllPhysical = 0x01;
constexpr std::uint32_t kAcceptStation = 0x02;
constexpr std::uint32_t kAcceptMulticast = 0x04;
constexpr std::uint32_t kAcceptBroadcast = 0x08;
}  // namespace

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

bool filterAccepts(const RxFilterSettings& s, std::span<const std::uint8_t, 6> d) {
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
