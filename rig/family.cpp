#include "rig/family.h"

namespace gbe8::rig {
namespace {

// The fast-Ethernet models sit on the 10/100 device ids (0x8100, 0x8101) and
// have a PHY without gigabit; the rest negotiate 1000 full with each other.
constexpr Variant kFamily[] = {
    {"GE-1", 1, 0x8169, 0x00000000, true},      {"GE-1S", 2, 0x8169, 0x00800000, true},
    {"GE-1S-3", 3, 0x8169, 0x04000000, true},   {"GE-1SB", 4, 0x8169, 0x10000000, true},
    {"GE-1SC", 5, 0x8169, 0x18000000, true},    {"GE-2B", 11, 0x8168, 0x30000000, true},
    {"GE-2B-12", 12, 0x8168, 0x38000000, true}, {"FE-1E", 13, 0x8101, 0x34000000, false},
    {"FE-0E", 14, 0x8100, 0x30800000, false},   {"FE-0E-15", 15, 0x8101, 0x38800000, false},
    {"GE-2C", 16, 0x8111, 0x3C000000, true},
};

}  // namespace

std::span<const Variant> Family() {
    return kFamily;
}

std::string VersionName(const Variant& variant) {
    return "v" + std::to_string(variant.macVersion);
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
