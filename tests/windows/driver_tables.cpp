// Reads the tables out of the driver's own sources. They are constants with
// internal linkage, so each source is compiled here a second time, inside a
// namespace of its own: its routines become distinct symbols that nothing
// calls, and its tables can be read as the driver compiles them.
#include "tests/windows/driver_tables.h"

#include <stddef.h>

#include <algorithm>
#include <memory>

#include "driver/driver.h"
#include "hw/hw.h"

namespace gbe8::test::config_source {
#include "driver/config.cpp"
}

namespace gbe8::test::pci_source {
#include "driver/pci.cpp"
}

namespace gbe8::test {

std::vector<DriverKeyword> DriverKeywords() {
    std::vector<DriverKeyword> keywords;
    for (const auto& param : config_source::ConfigParamTable) {
        std::string name;
        for (USHORT i = 0; i < param.Keyword.Length / sizeof(WCHAR); ++i) {
            name.push_back(static_cast<char>(param.Keyword.Buffer[i]));
        }
        keywords.push_back({name, param.Required != FALSE, param.FieldSize, param.DefaultValue, param.MinValue,
                            param.MaxValue});
    }
    return keywords;
}

ForcedLink DecodedSpeedDuplex(std::uint32_t value) {
    auto adapter = std::make_unique<Adapter>();
    adapter->SpeedDuplex = static_cast<decltype(adapter->SpeedDuplex)>(value);
    config_source::DecodeSpeedDuplex(adapter.get());
    return {adapter->ForcedSpeed, adapter->ForcedDuplex};
}

std::uint16_t DriverVendorId() { return kPciVendorId; }

std::vector<std::uint16_t> DriverDeviceIds() {
    ULONG count = 0;
    const ChipFamilyRow* family = ChipFamily(&count);
    std::vector<std::uint16_t> ids;
    for (ULONG row = 0; row < count; ++row) {
        if (std::find(ids.begin(), ids.end(), family[row].DeviceId) == ids.end()) ids.push_back(family[row].DeviceId);
    }
    return ids;
}

}  // namespace gbe8::test
