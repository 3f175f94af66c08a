// MDLs and their mapping into system space.
#include "emu/platform.h"

namespace emu {
// Splits the address into a page start and an offset, which needs a page size that is a power of
// two. With 4096-byte pages, 0x12345 gives StartVa 0x12000 and ByteOffset 0x345. MappedSystemVa is
// filled in whatever the flags say.
void fillMdl(MDL& mdl, void* va, ULONG len, CSHORT flags) {
    auto v = reinterpret_cast<std::uintptr_t>(va);
    mdl.Next = nullptr;
    mdl.Size = static_cast<CSHORT>(sizeof(MDL));
    mdl.MdlFlags = flags;
    mdl.Process = nullptr;
    mdl.MappedSystemVa = va;
    mdl.StartVa = reinterpret_cast<PVOID>(v & ~(kPageSize - 1));
    mdl.ByteCount = len;
    mdl.ByteOffset = static_cast<ULONG>(v & (kPageSize - 1));
}
}  // namespace emu

using namespace emu;

extern "C" {

PMDL NTAPI NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length) {
    PlatformCall c("NdisAllocateMdl", DISPATCH_LEVEL);
    AdapterState* owner = c.owner(NdisHandle);
    if (c.m.faults().shouldFail("mdl", Length))
        return nullptr;
    if (!VirtualAddress) {
        c.violation(Rule::InvalidParameter, "NdisAllocateMdl for a null address", owner);
        return nullptr;
    }
    auto mdl = std::make_unique<MDL>();
    // With this flag the MDL counts as mapped from the start, so a later mapping call returns the
    // address as given.
    fillMdl(*mdl, VirtualAddress, Length, MDL_SOURCE_IS_NONPAGED_POOL);
    // Taken before the table gets ownership; moving the unique_ptr does not move the MDL.
    PMDL p = mdl.get();
    {
        std::lock_guard lk(c.ps.mdlMutex);
        c.ps.mdls.add(std::move(mdl), true);
    }
    c.m.resources().add(ResourceKind::Mdl, p, owner, Length);
    return p;
}

void NTAPI NdisFreeMdl(PMDL Mdl) {
    PlatformCall c("NdisFreeMdl", DISPATCH_LEVEL);
    Resource released{};
    // Besides checking the pointer, this fills in released, the source of the owner to be told
    // below.
    if (!c.release(ResourceKind::Mdl, Mdl, ", already freed", ", which NdisAllocateMdl did not make", nullptr,
                   &released))
        return;
    // Out of the table before the stack side hears of it, freed after: a
    // received list's fingerprint taken meanwhile either no longer finds the
    // MDL or is taken before the stack side looks.
    std::unique_ptr<MDL> gone;
    {
        std::lock_guard lk(c.ps.mdlMutex);
        gone = c.ps.mdls.take(Mdl);
    }
    if (AdapterState* a = released.owner) {
        RundownUse use(a->stackRundown, c.ts);
        // A refused rundown is treated like an adapter without a stack side. While use is in scope
        // the stack side stays, so the pointer holds for the call.
        if (StackSide* stack = use ? a->stack.load() : nullptr)
            stack->mdlFreed(Mdl);
    }
}

PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                         PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority) {
    (void)CacheType;
    (void)Priority;
    PlatformCall c("MmMapLockedPagesSpecifyCache", DISPATCH_LEVEL);
    // Reported without ending the call: the MDL is still mapped, and the address asked for is
    // ignored.
    if (AccessMode != KernelMode || RequestedAddress != nullptr || BugCheckOnFailure) {
        c.violation(Rule::InvalidParameter,
                    "MmMapLockedPagesSpecifyCache from a miniport must map for kernel mode, at no requested "
                    "address, without bug-check on failure");
    }
    bool known;
    {
        std::lock_guard lk(c.ps.mdlMutex);
        // Accepts MDLs from NdisAllocateMdl and those of the stack side, both looked up under one
        // hold of the mutex.
        known = c.ps.mdls.find(Mdl) || isLiveStackMdl(c.ps, Mdl);
    }
    // Must come before the first read through Mdl, since an unknown pointer may lead nowhere.
    if (!known) {
        c.violation(Rule::InvalidParameter, "MmMapLockedPagesSpecifyCache of " +
                                                hex(reinterpret_cast<std::uintptr_t>(Mdl)) +
                                                ", which is no MDL of this machine");
        return nullptr;
    }
    if (c.m.faults().shouldFail("map-locked-pages", Mdl->ByteCount))
        return nullptr;
    // With neither flag set, the address is put together again from page and offset, as 0x12000 +
    // 0x345 = 0x12345. The flag set here makes a second call return the same address without this
    // step.
    if (!(Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))) {
        Mdl->MappedSystemVa = static_cast<std::uint8_t*>(Mdl->StartVa) + Mdl->ByteOffset;
        Mdl->MdlFlags = static_cast<CSHORT>(Mdl->MdlFlags | MDL_MAPPED_TO_SYSTEM_VA);
    }
    return Mdl->MappedSystemVa;
}

}  // extern "C"
