// The multicast hash against values computed independently (from the
// reflected CRC-32 that zlib implements), and the accept-bit matrix.
#include "sim/rx_filter.h"

#include <gtest/gtest.h>

namespace simtest {
namespace {

using namespace sim;

// An index is a bit number from 0 to 63 in the 64-bit hash. The all-ones address gives 63, the top
// of that range.
TEST(MulticastHashTest, TopSixBitsOfTheEthernetCrc) {
    struct Case {
        MacAddress address;
        unsigned index;
    } cases[] = {
        {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 31}, {{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}, 15},
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 62}, {{0x01, 0x80, 0xC2, 0x00, 0x00, 0x00}, 25},
        {{0x33, 0x33, 0xFF, 0x12, 0x34, 0x56}, 2},  {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 63},
    };
    for (const Case& c : cases)
        EXPECT_EQ(multicastHashIndex(c.address), c.index);
}

// The rows show bit 0x01 taking any unicast address, 0x02 the station's own, 0x04 hashed multicast
// and 0x08 broadcast. The classes do not overlap: broadcast is refused under 0x06 even with a full
// hash, and 0x01 admits neither multicast nor broadcast.
TEST(RxFilterTest, AcceptBitsDecideByAddressClass) {
    const MacAddress station = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    const MacAddress other = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    const MacAddress group = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};  // hash bit 31: MAR0 bit 31
    const MacAddress broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // One row sets this bit alone and another sets all the others, so a filter that looks at a
    // wrong hash bit fails at least one of them.
    constexpr std::uint64_t groupBit = 1ull << 31;
    struct Case {
        std::uint32_t rxConfig;
        std::uint64_t hash;
        MacAddress destination;
        bool accepted;
    } cases[] = {
        {0x02, 0, station, true},        {0x02, 0, other, false},         {0x0C, ~0ull, station, false},
        {0x08, 0, broadcast, true},      {0x06, ~0ull, broadcast, false}, {0x04, groupBit, group, true},
        {0x04, ~groupBit, group, false}, {0x02, ~0ull, group, false},     {0x01, 0, other, true},
        {0x01, 0, station, true},        {0x01, ~0ull, group, false},     {0x01, 0, broadcast, false},
        {0x0F, ~0ull, group, true},      {0x0F, 0, broadcast, true},      {0x00, ~0ull, broadcast, false},
    };
    // The hash and the station address are passed in with the accept bits, so no controller is
    // needed to try a row.
    for (const Case& c : cases) {
        const RxFilterSettings s{c.rxConfig, c.hash, station};
        EXPECT_EQ(filterAccepts(s, c.destination), c.accepted)
            << "rxConfig " << c.rxConfig << " dest[0] " << int(c.destination[0]) << " dest[5] "
            << int(c.destination[5]);
    }
}

}  // namespace
}  // namespace simtest
