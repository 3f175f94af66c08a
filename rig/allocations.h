// What the platform counts as an allocation: every call that hands out
// memory or a record that must be given back. The scatter/gather list of a
// send is a mapping NDIS makes for every frame by design, so it is not one.
// A warm data path must leave the count where it was (the tests prove it,
// the benchmarks report it).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "emu/machine.h"

namespace gbe8::rig {

std::span<const std::string_view> AllocationSites();

// The calls made so far at every allocation site together.
std::uint64_t PlatformAllocations(emu::Machine& machine);

}  // namespace gbe8::rig
