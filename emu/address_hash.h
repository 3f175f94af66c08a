// A hash of a list's address for the stack side's table of its own lists and
// its filter of held ones. Lists lie at a fixed stride (the stack side's, a
// miniport's pool): one multiply of their addresses can send a run of them
// to a few places, so the product's high half is folded in and mixed again.
#pragma once

#include <cstdint>

#include "emu/open_table.h"

namespace emu {

inline std::uint64_t addressHash(const void* p) {
    const std::uint64_t h = mix(reinterpret_cast<std::uintptr_t>(p));
    return mix(h ^ (h >> 32));
}

}  // namespace emu
