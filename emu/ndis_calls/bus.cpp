// PCI configuration space and the memory window.
#include <cstring>

#include "emu/pci.h"
#include "emu/platform.h"

using namespace emu;

namespace {

// Both directions check the same things; only the transfer differs.
template <class Transfer>
ULONG BusData(const char* name, NDIS_HANDLE handle, ULONG whichSpace, PVOID buffer, ULONG length,
              Transfer transfer) {
    PlatformCall c(name, DISPATCH_LEVEL);
    AdapterState* a = c.adapter(handle);
    // Each refusal in this function returns 0, the count for no bytes moved, without touching the
    // device's configuration space.
    if (!a)
        return 0;
    if (c.m.faults().shouldFail("bus-data", length))
        return 0;
    if (whichSpace != PCI_WHICHSPACE_CONFIG || !buffer)
        return 0;
    // Offset and length are not range-checked here; that is left to the device's configRead or
    // configWrite.
    return transfer(*a->slot.device);
}

}  // namespace

extern "C" {

ULONG NTAPI NdisMGetBusData(NDIS_HANDLE NdisMiniportHandle, ULONG WhichSpace, ULONG Offset, PVOID Buffer,
                            ULONG Length) {
    // The lambda may capture the parameters by reference because BusData runs it before returning
    // and keeps no copy.
    return BusData("NdisMGetBusData", NdisMiniportHandle, WhichSpace, Buffer, Length,
                   [&](Device& d) { return d.configRead(Offset, Buffer, Length); });
}

ULONG NTAPI NdisMSetBusData(NDIS_HANDLE NdisMiniportHandle, ULONG WhichSpace, ULONG Offset, PVOID Buffer,
                            ULONG Length) {
    return BusData("NdisMSetBusData", NdisMiniportHandle, WhichSpace, Buffer, Length,
                   [&](Device& d) { return d.configWrite(Offset, Buffer, Length); });
}

NDIS_STATUS NTAPI NdisMMapIoSpace(PVOID* VirtualAddress, NDIS_HANDLE MiniportAdapterHandle,
                                  NDIS_PHYSICAL_ADDRESS PhysicalAddress, UINT Length) {
    PlatformCall c("NdisMMapIoSpace", PASSIVE_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    if (!a || !VirtualAddress)
        return NDIS_STATUS_INVALID_PARAMETER;
    c.checkResourceClaim(*a);
    if (c.m.faults().shouldFail("io-space", Length))
        return c.m.faults().failureStatus("io-space");
    auto bar = a->slot.memoryBar();
    auto pa = static_cast<std::uint64_t>(PhysicalAddress.QuadPart);
    // The request must lie wholly inside the memory BAR. With a base of 0xF0000000 and a size of
    // 0x20000, mapping 0x20000 bytes at the base passes, while the same length one byte higher
    // ends past the window and is refused.
    if (!bar || Length == 0 || pa < bar->base || pa + Length > bar->base + bar->size)
        return NDIS_STATUS_RESOURCE_CONFLICT;
    // The driver never touches registers through the window: plain memory is
    // enough, and it is zeroed so a stray read is at least deterministic.
    auto rec = std::make_unique<IoMappingRecord>();
    rec->adapter = a;
    rec->pa = pa;
    rec->len = Length;
    rec->storage = std::make_unique<std::uint8_t[]>(Length);
    // Moving the record into the map transfers ownership but not the bytes, so this address stays
    // valid as both map key and result.
    void* va = rec->storage.get();
    {
        std::lock_guard lk(c.ps.busMutex);
        c.ps.ioMappings[va] = std::move(rec);
    }
    // A live mapping is known in three places: ioMappings owns the bytes, the resource table
    // tracks the claim, and the host range covers the addresses. NdisMUnmapIoSpace has to undo all
    // three.
    c.m.resources().add(ResourceKind::IoSpaceMapping, va, a, Length);
    c.m.resources().addHostRange(va, Length);
    *VirtualAddress = va;
    return NDIS_STATUS_SUCCESS;
}

void NTAPI NdisMUnmapIoSpace(NDIS_HANDLE MiniportAdapterHandle, PVOID VirtualAddress, UINT Length) {
    PlatformCall c("NdisMUnmapIoSpace", PASSIVE_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    if (!a)
        return;
    // Declared outside the locked block so that the storage outlives the map entry and is freed
    // only when the function returns, after the bookkeeping below.
    std::unique_ptr<IoMappingRecord> rec;
    {
        std::lock_guard lk(c.ps.busMutex);
        auto it = c.ps.ioMappings.find(VirtualAddress);
        if (it != c.ps.ioMappings.end() && it->second->adapter == a) {
            // A wrong length is reported, yet the unmap goes ahead with the recorded one: passing
            // 2048 for a 4096-byte mapping still releases all 4096.
            if (it->second->len != Length)
                c.violation(Rule::InvalidParameter,
                            "NdisMUnmapIoSpace length " + std::to_string(Length) + " for a mapping of " +
                                std::to_string(it->second->len) + " bytes",
                            a);
            rec = std::move(it->second);
            c.ps.ioMappings.erase(it);
        }
    }
    if (!rec) {
        auto r = c.m.resources().release(ResourceKind::IoSpaceMapping, VirtualAddress);
        // The map no longer knows an address that was unmapped before, so the resource table's
        // answer separates a repeated unmap from an address that was never mapped.
        c.violation(r == ResourceTable::Release::AlreadyReleased ? Rule::DoubleFree : Rule::FreeUnknown,
                    "NdisMUnmapIoSpace of " + hex(reinterpret_cast<std::uintptr_t>(VirtualAddress)) +
                        ", which is not a live mapping of this adapter",
                    a);
        return;
    }
    c.m.resources().removeHostRange(VirtualAddress);
    c.m.hostMemoryReleased(VirtualAddress, rec->len, "NdisMUnmapIoSpace");
    c.m.resources().release(ResourceKind::IoSpaceMapping, VirtualAddress);
}

}  // extern "C"
