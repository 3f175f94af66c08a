// The driver's own constant tables as the INF must mirror them: the
// configuration keywords and the PCI identities discovery accepts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gbe8::test {

struct DriverKeyword {
    std::string keyword;  // as the registry names it
    bool required;
    std::uint32_t width;  // bytes of the Adapter field it is stored in
    std::uint32_t defaultValue;
    std::uint32_t minValue;
    std::uint32_t maxValue;
};

// ConfigParamTable, in table order.
std::vector<DriverKeyword> DriverKeywords();

// What ReadConfiguration forces for a "*SpeedDuplex" value: speed in Mbit/s
// and duplex (1 half, 2 full), both 0 when nothing is forced.
struct ForcedLink {
    std::uint16_t speed;
    std::uint8_t duplex;
};
ForcedLink DecodedSpeedDuplex(std::uint32_t value);

std::uint16_t DriverVendorId();
std::vector<std::uint16_t> DriverDeviceIds();

}  // namespace gbe8::test
