#include "rig/family.h"

#include <deque>
#include <vector>

#include "hw/hw.h"

namespace gbe8::rig {
namespace {

// The rig's rows are the driver's own family rows, so a new variant is one
// row there. A model name that an earlier row already carries gets its MAC
// version appended ("GE-1S-3"), so every variant can be named on a command
// line; fast-Ethernet rows get a PHY without gigabit.
struct FamilyRows {
    std::deque<std::string> names;  // stable storage behind Variant::name
    std::vector<Variant> rows;

    FamilyRows() {
        ULONG count = 0;
        const ChipFamilyRow* family = ChipFamily(&count);
        for (ULONG i = 0; i < count; ++i) {
            const ChipFamilyRow& row = family[i];
            std::string name = row.Name;
            for (ULONG earlier = 0; earlier < i; ++earlier) {
                if (name == family[earlier].Name) {
                    name += '-';
                    name += std::to_string(row.MacVersion);
                    break;
                }
            }
            names.push_back(std::move(name));
            rows.push_back({names.back().c_str(), static_cast<unsigned>(row.MacVersion), row.DeviceId,
                            static_cast<std::uint32_t>(row.TxConfigBits), (row.Features & kChipGigabit) != 0});
        }
    }
};

}  // namespace

std::span<const Variant> Family() {
    static const FamilyRows family;
    return family.rows;
}

std::string VersionName(const Variant& variant) {
    std::string name = "v";
    return name += std::to_string(variant.macVersion);
}

sim::ControllerConfig ControllerFor(const Variant& variant, const sim::MacAddress& mac, const sim::Timings& timings) {
    sim::ControllerConfig config;
    config.deviceId = variant.deviceId;
    config.txConfigVersion = variant.txConfigBits;
    config.mac = mac;
    config.phyAbilities = variant.gigabit ? sim::Abilities::all() : sim::Abilities::upTo(100);
    config.timings = timings;
    return config;
}

}  // namespace gbe8::rig
