// The controller family as the tests, gbe8sim, bench and fuzz put it on a
// cable: one row per variant, with the PCI device id it answers with and the
// hardware-version bits its TxConfig powers on with. The rows are read from
// the driver's own family table (hw/), in its order, so a row's position is
// the table index identification must find.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "sim/sim.h"

namespace gbe8::rig {

struct Variant {
    const char* name;  // unique: the model, plus its version where two share a model
    unsigned macVersion;
    std::uint16_t deviceId;
    std::uint32_t txConfigBits;
    bool gigabit;  // false: a fast-Ethernet PHY, 100 Mb/s at most
};

std::span<const Variant> Family();

// "v14": a name that a test name may carry (the model names hold a '-').
std::string VersionName(const Variant& variant);

inline void PrintTo(const Variant& variant, std::ostream* os) {
    *os << variant.name;
}

// A controller of this variant with this station address: its identity, its
// PHY's abilities, and engines and wire on the given timings.
sim::ControllerConfig ControllerFor(const Variant& variant, const sim::MacAddress& mac, const sim::Timings& timings);

}  // namespace gbe8::rig
