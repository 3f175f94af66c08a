/*
 * Picks the best mode out of a set of abilities, and turns a single mode back into its one ability
 * bit.
 */
#include "sim/link.h"

namespace sim {

std::optional<LinkMode> bestMode(Abilities common) {
    struct Entry {
        Abilities::Mode bit;
        LinkMode mode;
    };
    static constexpr Entry kPriority[] = {
        {Abilities::Full1000, {1000, true}}, {Abilities::Half1000, {1000, false}}, {Abilities::Full100, {100, true}},
        {Abilities::Half100, {100, false}},  {Abilities::Full10, {10, true}},      {Abilities::Half10, {10, false}},
    };
    // The first hit wins, so table order is the priority: 0x0C holds both 100 modes and gives full
    // duplex.
    for (const Entry& e : kPriority) {
        if (common.has(e.bit))
            return e.mode;
    }
    return std::nullopt;
}

Abilities abilityOf(LinkMode mode) {
    switch (mode.speedMbps) {
    case 10:
        return Abilities(mode.fullDuplex ? Abilities::Full10 : Abilities::Half10);
    case 100:
        return Abilities(mode.fullDuplex ? Abilities::Full100 : Abilities::Half100);
    case 1000:
        return Abilities(mode.fullDuplex ? Abilities::Full1000 : Abilities::Half1000);
    // Any other speed, such as a default LinkMode's 0, gives the empty set.
    default:
        return Abilities::none();
    }
}

}  // namespace sim
