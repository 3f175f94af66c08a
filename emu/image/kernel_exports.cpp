/*
 * Turns a module and routine name into the address an image's import is bound to. The table is
 * fixed at compile time and kernelExport scans it from the top for each question. Most entries
 * lead to the emulation's routine of the same name; the lookaside, S-list and C-runtime names lead
 * to functions named differently, here or in the lookaside code. Addresses go out as 32 bits,
 * which holds a whole pointer only because the build is 32-bit.
 */
#include "emu/image/kernel_exports.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "ddk/ddk.h"
#include "emu/image/kernel_lookaside.h"

#if !defined(GBE8_WINDOWS_ABI)
#error "the kernel's exports need the build with its calling conventions (GBE8_WINDOWS_ABI)"
#endif

namespace emu::image {

namespace {

// The kernel's C-runtime exports: what RtlCopyMemory and RtlZeroMemory
// compile into.
void* copyMemory(void* to, const void* from, std::size_t n) {
    void* r = std::memcpy(to, from, n);
    // The empty asm leaves something to do after memcpy returns, so the compiler cannot turn the
    // call into a jump. A jump would give memcpy the stack as the image left it, and 32-bit
    // Windows code keeps that aligned to 4 bytes only.
    asm volatile("" ::: "memory");  // no tail call: memcpy gets the realigned stack
    return r;
}
void* fillMemory(void* to, int value, std::size_t n) {
    void* r = std::memset(to, value, n);
    // Keeps memset from becoming a tail call, for the same reason as in copyMemory.
    asm volatile("" ::: "memory");
    return r;
}

// One name an image can import.
struct Export {
    const char* module;
    const char* name;
    // Untyped, since the signatures differ. The cast hides a mismatch from the compiler, so a
    // routine added here must itself have the parameters and calling convention the image calls it
    // with.
    const void* routine;
};

// The exported name is the argument as spelled, so this serves only routines whose C++ name is the
// kernel's; the others need an entry written out.
#define GBE8_EXPORT(module, routine) \
    { module, #routine, reinterpret_cast<const void*>(&routine) }

// A routine is found only under the module it is listed with: KeGetCurrentIrql resolves for
// hal.dll but not for ntoskrnl.exe. If a pair were listed twice, the first entry would win.
const Export kExports[] = {
    // hal.dll
    GBE8_EXPORT("hal.dll", KeGetCurrentIrql),
    GBE8_EXPORT("hal.dll", KeStallExecutionProcessor),
    GBE8_EXPORT("hal.dll", KfAcquireSpinLock),
    GBE8_EXPORT("hal.dll", KfReleaseSpinLock),
    GBE8_EXPORT("hal.dll", READ_PORT_UCHAR),
    GBE8_EXPORT("hal.dll", READ_PORT_USHORT),
    GBE8_EXPORT("hal.dll", READ_PORT_ULONG),
    GBE8_EXPORT("hal.dll", WRITE_PORT_UCHAR),
    GBE8_EXPORT("hal.dll", WRITE_PORT_USHORT),
    GBE8_EXPORT("hal.dll", WRITE_PORT_ULONG),
    // ntoskrnl.exe
    GBE8_EXPORT("ntoskrnl.exe", KefAcquireSpinLockAtDpcLevel),
    GBE8_EXPORT("ntoskrnl.exe", KefReleaseSpinLockFromDpcLevel),
    GBE8_EXPORT("ntoskrnl.exe", InterlockedIncrement),
    GBE8_EXPORT("ntoskrnl.exe", InterlockedDecrement),
    GBE8_EXPORT("ntoskrnl.exe", InterlockedExchange),
    GBE8_EXPORT("ntoskrnl.exe", InterlockedCompareExchange),
    GBE8_EXPORT("ntoskrnl.exe", MmMapLockedPagesSpecifyCache),
    {"ntoskrnl.exe", "ExInitializeNPagedLookasideList", reinterpret_cast<const void*>(&initializeKernelLookaside)},
    {"ntoskrnl.exe", "ExDeleteNPagedLookasideList", reinterpret_cast<const void*>(&deleteKernelLookaside)},
    {"ntoskrnl.exe", "InterlockedPopEntrySList", reinterpret_cast<const void*>(&popEntrySList)},
    {"ntoskrnl.exe", "InterlockedPushEntrySList", reinterpret_cast<const void*>(&pushEntrySList)},
    {"ntoskrnl.exe", "memcpy", reinterpret_cast<const void*>(&copyMemory)},
    {"ntoskrnl.exe", "memset", reinterpret_cast<const void*>(&fillMemory)},
    // ndis.sys
    GBE8_EXPORT("ndis.sys", NdisAllocateMdl),
    GBE8_EXPORT("ndis.sys", NdisAllocateMemoryWithTagPriority),
    GBE8_EXPORT("ndis.sys", NdisAllocateNetBufferAndNetBufferList),
    GBE8_EXPORT("ndis.sys", NdisAllocateNetBufferListPool),
    GBE8_EXPORT("ndis.sys", NdisCloseConfiguration),
    GBE8_EXPORT("ndis.sys", NdisFreeMdl),
    GBE8_EXPORT("ndis.sys", NdisFreeMemory),
    GBE8_EXPORT("ndis.sys", NdisFreeNetBufferList),
    GBE8_EXPORT("ndis.sys", NdisFreeNetBufferListPool),
    GBE8_EXPORT("ndis.sys", NdisInitializeEvent),
    GBE8_EXPORT("ndis.sys", NdisMAllocateNetBufferSGList),
    GBE8_EXPORT("ndis.sys", NdisMAllocateSharedMemory),
    GBE8_EXPORT("ndis.sys", NdisMAllocateSharedMemoryAsync),
    GBE8_EXPORT("ndis.sys", NdisMDeregisterInterruptEx),
    GBE8_EXPORT("ndis.sys", NdisMDeregisterIoPortRange),
    GBE8_EXPORT("ndis.sys", NdisMDeregisterMiniportDriver),
    GBE8_EXPORT("ndis.sys", NdisMDeregisterScatterGatherDma),
    GBE8_EXPORT("ndis.sys", NdisMFreeNetBufferSGList),
    GBE8_EXPORT("ndis.sys", NdisMFreeSharedMemory),
    GBE8_EXPORT("ndis.sys", NdisMGetBusData),
    GBE8_EXPORT("ndis.sys", NdisMIndicateReceiveNetBufferLists),
    GBE8_EXPORT("ndis.sys", NdisMIndicateStatusEx),
    GBE8_EXPORT("ndis.sys", NdisMMapIoSpace),
    GBE8_EXPORT("ndis.sys", NdisMOidRequestComplete),
    GBE8_EXPORT("ndis.sys", NdisMPauseComplete),
    GBE8_EXPORT("ndis.sys", NdisMRegisterInterruptEx),
    GBE8_EXPORT("ndis.sys", NdisMRegisterIoPortRange),
    GBE8_EXPORT("ndis.sys", NdisMRegisterMiniportDriver),
    GBE8_EXPORT("ndis.sys", NdisMRegisterScatterGatherDma),
    GBE8_EXPORT("ndis.sys", NdisMRemoveMiniport),
    GBE8_EXPORT("ndis.sys", NdisMResetComplete),
    GBE8_EXPORT("ndis.sys", NdisMSendNetBufferListsComplete),
    GBE8_EXPORT("ndis.sys", NdisMSetBusData),
    GBE8_EXPORT("ndis.sys", NdisMSetMiniportAttributes),
    GBE8_EXPORT("ndis.sys", NdisMSynchronizeWithInterruptEx),
    GBE8_EXPORT("ndis.sys", NdisMUnmapIoSpace),
    GBE8_EXPORT("ndis.sys", NdisOpenConfigurationEx),
    GBE8_EXPORT("ndis.sys", NdisReadConfiguration),
    GBE8_EXPORT("ndis.sys", NdisReadNetworkAddress),
    GBE8_EXPORT("ndis.sys", NdisResetEvent),
    GBE8_EXPORT("ndis.sys", NdisSetEvent),
    GBE8_EXPORT("ndis.sys", NdisWaitEvent),
    GBE8_EXPORT("ndis.sys", NdisWriteErrorLogEntry),
};

#undef GBE8_EXPORT

// Case-blind comparison, so "HAL.dll" matches "hal.dll".
bool sameModule(std::string_view a, std::string_view b) {
    // The sizes must be compared first: std::equal reads as many characters of b as a has and
    // would run past a shorter b. The casts are needed because std::tolower is undefined for
    // negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::uint32_t> kernelExport(std::string_view module, std::string_view name) {
    // The exact name comparison comes first, so the slower module comparison runs only for entries
    // whose name already matches.
    for (const Export& e : kExports)
        if (name == e.name && sameModule(module, e.module))
            return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(e.routine));
    // An unknown import gives an empty result rather than address 0; what to do about it is left
    // to the caller.
    return std::nullopt;
}

}  // namespace emu::image
