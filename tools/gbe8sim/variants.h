// The controller variants gbe8sim can put on the cable (the rig's family
// table), found by what a command line names them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rig/family.h"

namespace gbe8sim {

using Variant = gbe8::rig::Variant;

// By name (case-insensitive), by MAC version ("v12"), or by PCI id ("8168"
// or "10ec:8168"): every variant the text names, in the table's order (a
// PCI id may name several).
std::vector<Variant> MatchingVariants(std::string_view text);
// The first of them.
std::optional<Variant> FindVariant(std::string_view text);

// What --help lists: every accepted name with its id.
std::string VariantList();

}  // namespace gbe8sim
