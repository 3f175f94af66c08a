// Every call the emulation makes into the driver's code (DriverEntry, the
// miniport's handlers, its interrupt and DPC routines, its completion
// handlers) goes through callDriver.
//
// Built with the kernel's calling conventions (32-bit, GBE8_WINDOWS_ABI) the
// driver may be a loaded image whose handlers the compiler knows nothing
// of: the call then goes through a trampoline that pushes the arguments,
// calls, and compares the stack pointer with where a stdcall routine leaves
// it. A handler built with another convention (cdecl leaves its arguments on
// the stack) is recorded as a violation and the stack is restored, instead
// of corrupting the caller's frame. Elsewhere callDriver is a plain call.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "ddk/types.h"

namespace emu {

class Machine;

#if defined(GBE8_WINDOWS_ABI)
#if !defined(__i386__)
#error "GBE8_WINDOWS_ABI is the 32-bit x86 build"
#endif

extern "C" {
// Calls `routine` with `count` 32-bit arguments pushed as stdcall pushes
// them, on a stack 16-byte aligned less `skew` bytes (a test's misaligned
// stack; 0 otherwise). Sets *moved to how far the stack pointer is from
// where the routine should have left it. Returns EDX:EAX.
std::uint64_t gbe8_guarded_call(const void* routine, const std::uint32_t* args, std::uint32_t count, std::uint32_t skew,
                                std::int32_t* moved);
}

void reportStackMoved(Machine& m, const char* name, std::int32_t moved);

namespace detail {
template <typename T>
std::uint32_t argumentWord(T value) {
    static_assert(sizeof(T) <= 4, "a handler argument wider than 32 bits");
    if constexpr (std::is_pointer_v<T>)
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value));
    else
        return static_cast<std::uint32_t>(value);
}
}  // namespace detail

template <typename R, typename... P, typename... A>
R callDriver(Machine& m, const char* name, R(NTAPI* fn)(P...), A&&... args) {
    static_assert(sizeof...(P) == sizeof...(A), "callDriver: one value per parameter");
    std::array<std::uint32_t, sizeof...(P) + 1> words{detail::argumentWord<P>(static_cast<P>(args))..., 0};
    std::int32_t moved = 0;
    std::uint64_t result = gbe8_guarded_call(reinterpret_cast<const void*>(fn), words.data(), sizeof...(P), 0, &moved);
    if (moved != 0)
        reportStackMoved(m, name, moved);
    if constexpr (std::is_pointer_v<R>)
        return reinterpret_cast<R>(static_cast<std::uintptr_t>(result));
    else if constexpr (!std::is_void_v<R>)
        return static_cast<R>(static_cast<std::uint32_t>(result));
}

#else

template <typename R, typename... P, typename... A>
R callDriver(Machine&, const char*, R (*fn)(P...), A&&... args) {
    return fn(std::forward<A>(args)...);
}

#endif

}  // namespace emu
