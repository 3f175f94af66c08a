// The controller variants gbe8sim can put on the cable: each one a PCI
// device id and the hardware-version bits its TxConfig powers on with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim.h"

namespace gbe8sim {

struct Variant {
    const char* name;  // unique: the model, plus its version where two share a model
    unsigned macVersion;
    std::uint16_t deviceId;
    std::uint32_t txConfigBits;
    bool gigabit;
};

// By name (case-insensitive), by MAC version ("v12"), or by PCI id ("8168"
// or "10ec:8168"): every variant the text names, in the table's order (a
// PCI id may name several).
std::vector<Variant> MatchingVariants(std::string_view text);
// The first of them.
std::optional<Variant> FindVariant(std::string_view text);

// What --help lists: every accepted name with its id.
std::string VariantList();

sim::ControllerConfig ControllerFor(const Variant& variant, const sim::MacAddress& mac);

}  // namespace gbe8sim
