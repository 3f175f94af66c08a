// Marking host memory unreachable for AddressSanitizer, so that memory the
// emulation keeps for reuse still faults when a driver touches it while it
// is not handed out. Without the sanitizer these do nothing.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define GBE8_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GBE8_ASAN 1
#endif
#endif

#ifdef GBE8_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace emu {

inline void poisonHostMemory(const void* p, std::size_t len) {
#ifdef GBE8_ASAN
    ASAN_POISON_MEMORY_REGION(p, len);
#else
    (void)p;
    (void)len;
#endif
}

inline void unpoisonHostMemory(const void* p, std::size_t len) {
#ifdef GBE8_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, len);
#else
    (void)p;
    (void)len;
#endif
}

}  // namespace emu
