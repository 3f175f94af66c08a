/*
 * Turns command-line text into entries of the rig's family table. The text is tried as a name,
 * then as a decimal version after a "v", then as a hexadecimal device id; FindVariant keeps only
 * the first match.
 */
#include "tools/gbe8sim/variants.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace gbe8sim {
namespace {

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, which a plain char can
               // hold, hence the casts.
               return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
           });
}

std::optional<unsigned> Number(std::string_view text, int base) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be digits of the base: "12x" is refused, not read as 12, and a value too
    // large for unsigned fails through ec.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<Variant> MatchingVariants(std::string_view text) {
    std::vector<Variant> found;
    for (const Variant& v : gbe8::rig::Family()) {
        if (SameText(text, v.name)) return {v};
    }
    if (text.size() > 1 && (text[0] == 'v' || text[0] == 'V')) {
        auto version = Number(text.substr(1), 10);
        for (const Variant& v : gbe8::rig::Family()) {
            if (version && v.macVersion == *version) return {v};
        }
        return {};
    }
    // "10ec:8168" is cut to "8168" and read as 0x8168. A bare "10ec:" keeps its colon and so
    // matches nothing.
    if (text.size() > 5 && SameText(text.substr(0, 5), "10ec:")) text.remove_prefix(5);
    auto id = Number(text, 16);
    for (const Variant& v : gbe8::rig::Family()) {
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
    for (const Variant& v : gbe8::rig::Family()) {
        char line[80];
        std::snprintf(line, sizeof(line), "  %-9s v%-3u 10ec:%04x  %s\n", v.name, v.macVersion, v.deviceId,
                      v.gigabit ? "1000 Mb/s" : "100 Mb/s");
        out += line;
    }
    return out;
}

}  // namespace gbe8sim
