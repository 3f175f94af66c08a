// Every heap allocation the whole process makes (malloc and everything
// built on it: operator new, the C++ library, the emulation, the simulator),
// counted by the allocator itself, so a benchmark can report allocations per
// frame in the steady state.
#pragma once

#include <cstdint>

namespace gbe8::bench {

std::uint64_t ProcessAllocations();

}  // namespace gbe8::bench
