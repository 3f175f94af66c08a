/*
 * Adds up the machine's call counts over one fixed list of site names.
 */
#include "rig/allocations.h"

namespace gbe8::rig {

std::span<const std::string_view> AllocationSites() {
    // Static, because the returned span still points into it after the call.
    static constexpr std::string_view kSites[] = {"pool", "shared-memory", "shared-memory-async", "mdl",
                                                  "nbl",  "nbl-pool",      "lookaside"};
    return kSites;
}

std::uint64_t PlatformAllocations(emu::Machine& machine) {
    std::uint64_t n = 0;
    for (std::string_view site : AllocationSites()) n += machine.faults().calls(site);
    return n;
}

}  // namespace gbe8::rig
