#include "tools/gbe8sim/variants.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace gbe8sim {
namespace {

// The fast-Ethernet models sit on the 10/100 device ids and have a PHY
// without gigabit; the rest negotiate 1000 full with each other.
constexpr Variant kVariants[] = {
    {"GE-1", 1, 0x8169, 0x00000000, true},     {"GE-1S", 2, 0x8169, 0x00800000, true},
    {"GE-1S-3", 3, 0x8169, 0x04000000, true},  {"GE-1SB", 4, 0x8169, 0x10000000, true},
    {"GE-1SC", 5, 0x8169, 0x18000000, true},   {"GE-2B", 11, 0x8168, 0x30000000, true},
    {"GE-2B-12", 12, 0x8168, 0x38000000, true}, {"FE-1E", 13, 0x8101, 0x34000000, false},
    {"FE-0E", 14, 0x8100, 0x30800000, false},  {"FE-0E-15", 15, 0x8101, 0x38800000, false},
    {"GE-2C", 16, 0x8111, 0x3C000000, true},
};

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
           });
}

std::optional<unsigned> Number(std::string_view text, int base) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<Variant> MatchingVariants(std::string_view text) {
    std::vector<Variant> found;
    for (const Variant& v : kVariants) {
        if (SameText(text, v.name)) return {v};
    }
    if (text.size() > 1 && (text[0] == 'v' || text[0] == 'V')) {
        auto version = Number(text.substr(1), 10);
        for (const Variant& v : kVariants) {
            if (version && v.macVersion == *version) return {v};
        }
        return {};
    }
    if (text.size() > 5 && SameText(text.substr(0, 5), "10ec:")) text.remove_prefix(5);
    auto id = Number(text, 16);
    for (const Variant& v : kVariants) {
        if (id && v.deviceId == *id) found.push_back(v);
    }
    return found;
}

std::optional<Variant> FindVariant(std::string_view text) {
    std::vector<Variant> found = MatchingVariants(text);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::string VariantList() {
    std::string out;
    for (const Variant& v : kVariants) {
        char line[80];
        std::snprintf(line, sizeof(line), "  %-9s v%-3u 10ec:%04x  %s\n", v.name, v.macVersion, v.deviceId,
                      v.gigabit ? "1000 Mb/s" : "100 Mb/s");
        out += line;
    }
    return out;
}

sim::ControllerConfig ControllerFor(const Variant& variant, const sim::MacAddress& mac) {
    sim::ControllerConfig config;
    config.deviceId = variant.deviceId;
    config.txConfigVersion = variant.txConfigBits;
    config.mac = mac;
    config.phyAbilities = variant.gigabit ? sim::Abilities::all() : sim::Abilities::upTo(100);
    config.timings = sim::Timings::realistic();  // engines and wire at the link's speed
    return config;
}

}  // namespace gbe8sim
