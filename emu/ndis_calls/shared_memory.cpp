// Shared memory: synchronous blocks and the asynchronous allocation that
// completes through MiniportAllocateSharedMemoryComplete.
#include <algorithm>
#include <cstring>
#include <new>

#include "emu/image/driver_call.h"
#include "emu/platform.h"

namespace emu {

namespace {
// Hands out DMA-capable shared memory to the driver and takes it back, at once or through a queue
// of asynchronous requests. Both ways of allocating end in allocateSharedBlock(), which enters the
// block in the physical memory map, the shared table and the resource records; freeing undoes
// these and compares the driver's arguments with what was recorded. An asynchronous request waits
// in the platform's list under dmaMutex until completeAsyncRequests() takes it out and calls the
// driver's completion handler with no lock held. New storage is filled with this byte, so a driver
// can't count on zeroed memory.
constexpr unsigned char kFreshPattern = 0xA5;
}

// The adapter's first DMA registration in the list decides. An adapter with none counts as
// unlimited, so a block allocated before DMA is registered gets no 32-bit limit. Takes dmaMutex
// itself; callers must not hold it.
bool dmaLimitedTo32Bits(PlatformState& ps, const AdapterState* adapter) {
    std::lock_guard lk(ps.dmaMutex);
    for (const auto& d : ps.dma)
        if (d->adapter == adapter)
            return !(d->desc.Flags & NDIS_SG_DMA_64_BIT_ADDRESS);
    return false;
}

// Returns the block's virtual address and sets pa to its bus address. The caller must not hold
// dmaMutex or sharedMutex, as both are taken on the way.
void* allocateSharedBlock(Machine& m, AdapterState* owner, ULONG len, bool cached, PhysAddr& pa) {
    PlatformState& ps = m.platform();
    std::size_t offset = m.sharedMemoryPageOffset();
    // Rounds offset plus length up to whole pages. With 4096-byte pages, an offset of 64 and a
    // length of 4096 need 8192 bytes, since the block spills into a second page.
    std::size_t storageLen = (offset + len + kPageSize - 1) / kPageSize * kPageSize;
    auto* storage = static_cast<std::uint8_t*>(::operator new (storageLen, std::align_val_t{kPageSize}));
    std::memset(storage, kFreshPattern, storageLen);
    void* va = storage + offset;
    pa = m.physicalMemory().addShared(va, len, owner, dmaLimitedTo32Bits(ps, owner));
    {
        std::lock_guard lk(ps.sharedMutex);
        // The storage pointer is kept beside va because the two differ whenever the offset is not
        // zero, and the memory must be released from its start.
        ps.shared[va] = SharedBlock{owner, len, cached, pa, storage, storageLen};
    }
    m.resources().add(ResourceKind::SharedMemory, va, owner, len);
    m.resources().addHostRange(va, len);
    return va;
}

// Completes up to max requests, oldest first, and returns how many. With onDemand it takes
// requests whether ready or not. The list is searched afresh each round, so a request the driver
// queues from its completion handler can be served in the same call, within max.
std::size_t completeAsyncRequests(Machine& m, std::size_t max, bool onDemand) {
    PlatformState& ps = m.platform();
    std::size_t done = 0;
    while (done < max) {
        std::unique_ptr<AsyncRequest> req;
        KIRQL irql;
        {
            std::lock_guard lk(ps.dmaMutex);
            irql = ps.asyncPolicy.irql;
            auto it =
                std::find_if(ps.async.begin(), ps.async.end(), [&](const auto& r) { return onDemand || r->ready; });
            if (it == ps.async.end())
                break;
            req = std::move(*it);
            ps.async.erase(it);
            // Balances the increment made when the request was queued, under the same lock.
            --req->dma->pendingAsync;
        }
        AdapterState* a = req->dma->adapter;
        PhysAddr pa = 0;
        // Must run after dmaMutex is released, because the allocation locks it again. A request
        // marked withNull reaches the driver as a null address with physical address 0, which is
        // how it learns of the failure.
        void* va = req->withNull ? nullptr : allocateSharedBlock(m, a, req->len, req->cached != FALSE, pa);
        NDIS_PHYSICAL_ADDRESS physical;
        physical.QuadPart = static_cast<LONGLONG>(pa);
        auto* handler = req->dma->desc.SharedMemAllocateCompleteHandler;
        NDIS_HANDLE context = a->adapterContext();
        callHandler(m, a, "MiniportAllocateSharedMemoryComplete", irql, [&] {
            callDriver(m, "MiniportAllocateSharedMemoryComplete", handler, context, va, &physical, req->len,
                       req->context);
        });
        ++done;
    }
    return done;
}

}  // namespace emu

using namespace emu;

// Lets the host side complete requests without waiting for their policy, including delayed ones
// whose time has not come.
std::size_t Machine::completePendingAsync(std::size_t max) {
    HostCall call(*this);
    return completeAsyncRequests(*this, max, true);
}

extern "C" {

void NTAPI NdisMAllocateSharedMemory(NDIS_HANDLE MiniportAdapterHandle, ULONG Length, BOOLEAN Cached,
                                     PVOID* VirtualAddress, PNDIS_PHYSICAL_ADDRESS PhysicalAddress) {
    PlatformCall c("NdisMAllocateSharedMemory", PASSIVE_LEVEL);
    if (!VirtualAddress || !PhysicalAddress) {
        c.violation(Rule::InvalidParameter, "NdisMAllocateSharedMemory given no place for the addresses");
        return;
    }
    *VirtualAddress = nullptr;
    // Both results are cleared before anything can fail: the function returns no status, so a null
    // address is the driver's only sign of failure.
    PhysicalAddress->QuadPart = 0;
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    if (!a)
        return;
    // The fault predicate is asked first and therefore sees requests of length 0 too.
    if (c.m.faults().shouldFail("shared-memory", Length) || Length == 0)
        return;
    PhysAddr pa = 0;
    *VirtualAddress = allocateSharedBlock(c.m, a, Length, Cached != FALSE, pa);
    PhysicalAddress->QuadPart = static_cast<LONGLONG>(pa);
}

// Releasing shared memory is allowed up to DISPATCH_LEVEL here: a miniport
// that shrinks its receive pool does it from its return handler.
void NTAPI NdisMFreeSharedMemory(NDIS_HANDLE MiniportAdapterHandle, ULONG Length, BOOLEAN Cached, PVOID VirtualAddress,
                                 NDIS_PHYSICAL_ADDRESS PhysicalAddress) {
    PlatformCall c("NdisMFreeSharedMemory", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    if (c.ts.shutdown == ShutdownKind::PowerOff)
        c.violation(Rule::ForbiddenInShutdown,
                    "NdisMFreeSharedMemory called from MiniportShutdownEx; a shutdown handler releases nothing", a);
    Resource r{};
    // Gives up before touching the shared table if the address is no live block. The lookup below
    // relies on this and dereferences its result untested: a block enters the table before the
    // resource records and leaves it after them.
    if (!c.release(ResourceKind::SharedMemory, VirtualAddress, ", already freed", ", which is no shared-memory block",
                   a, &r))
        return;
    SharedBlock block{};
    {
        std::lock_guard lk(c.ps.sharedMutex);
        auto it = c.ps.shared.find(VirtualAddress);
        block = it->second;
        c.ps.shared.erase(it);
    }
    // Differences are gathered into one report and do not stop the release, which uses the
    // recorded values. Freeing a 4096-byte block with length 2048 reports " length 2048 (allocated
    // 4096)".
    std::string mismatch;
    if (Length != block.len)
        mismatch += " length " + std::to_string(Length) + " (allocated " + std::to_string(block.len) + ")";
    // BOOLEAN may hold any nonzero value, so it is reduced to true or false before the comparison.
    if ((Cached != FALSE) != block.cached)
        mismatch += std::string(" cached ") + (Cached ? "TRUE" : "FALSE") + " (allocated " +
                    (block.cached ? "TRUE" : "FALSE") + ")";
    if (static_cast<PhysAddr>(PhysicalAddress.QuadPart) != block.pa)
        mismatch += " physical address " + hex(static_cast<PhysAddr>(PhysicalAddress.QuadPart)) + " (allocated " +
                    hex(block.pa) + ")";
    if (a && a != block.owner)
        mismatch += " with another adapter's handle";
    if (!mismatch.empty())
        c.violation(
            Rule::SharedMemoryFreeMismatch,
            "NdisMFreeSharedMemory of " + hex(reinterpret_cast<std::uintptr_t>(VirtualAddress)) + ":" + mismatch, a);
    // The address is withdrawn from the records before the storage is deleted; otherwise the
    // allocator could reuse it while it still counted as shared memory.
    c.m.physicalMemory().removeShared(VirtualAddress);
    c.m.resources().removeHostRange(VirtualAddress);
    c.m.hostMemoryReleased(VirtualAddress, block.len, "NdisMFreeSharedMemory");
    ::operator delete (block.storage, std::align_val_t{kPageSize});
}

// Only queues the request; the memory is allocated when it is completed. NDIS_STATUS_PENDING
// promises a completion call, whereas the other results mean none follows.
NDIS_STATUS NTAPI NdisMAllocateSharedMemoryAsync(NDIS_HANDLE MiniportDmaHandle, ULONG Length, BOOLEAN Cached,
                                                 PVOID Context) {
    PlatformCall c("NdisMAllocateSharedMemoryAsync", DISPATCH_LEVEL);
    std::uint64_t id = 0;
    AsyncPolicy policy;
    bool known;
    {
        std::lock_guard lk(c.ps.dmaMutex);
        // Only a yes or no is kept, as the registration may change once the lock is dropped. An
        // unknown handle skips the two early returns and is reported by the second lookup.
        known = findDmaRegistration(c.ps, MiniportDmaHandle) != nullptr;
    }
    // Nothing to allocate: refused as the synchronous call refuses it, and
    // no completion follows.
    if (known && Length == 0)
        return NDIS_STATUS_FAILURE;
    // Asked with no platform lock held: the fault predicate is the test's code.
    if (known && c.m.faults().shouldFail("shared-memory-async", Length))
        return c.m.faults().failureStatus("shared-memory-async");
    {
        std::lock_guard lk(c.ps.dmaMutex);
        DmaRegistration* dma = findDmaRegistration(c.ps, MiniportDmaHandle);
        if (!dma) {
            c.violation(Rule::InvalidHandle, "NdisMAllocateSharedMemoryAsync given an unknown DMA handle");
            return NDIS_STATUS_FAILURE;
        }
        if (!dma->desc.SharedMemAllocateCompleteHandler) {
            c.violation(Rule::InvalidParameter,
                        "NdisMAllocateSharedMemoryAsync without a registered MiniportAllocateSharedMemoryComplete",
                        dma->adapter);
            return NDIS_STATUS_FAILURE;
        }
        // Copied under the lock, so the ready flag and the timer below follow the same policy even
        // if it is changed meanwhile.
        policy = c.ps.asyncPolicy;
        id = c.ps.nextAsyncId++;
        // With AfterDelay the request starts unready and the timer readies it; under a remaining
        // policy it waits for an on-demand completion.
        bool ready = policy.kind == AsyncPolicy::Kind::EndOfHostCall || policy.kind == AsyncPolicy::Kind::FailWithNull;
        c.ps.async.push_back(std::make_unique<AsyncRequest>(
            AsyncRequest{id, dma, Length, Cached, Context, ready, policy.kind == AsyncPolicy::Kind::FailWithNull}));
        ++dma->pendingAsync;
    }
    if (policy.kind == AsyncPolicy::Kind::AfterDelay) {
        PlatformState* ps = &c.ps;
        // The timer holds the id, not a pointer, because the request may have been completed on
        // demand and destroyed by then; in that case the search finds nothing and the timer has no
        // effect.
        c.m.clock().schedulePlatform(policy.delayNs, [ps, id] {
            std::lock_guard lk(ps->dmaMutex);
            for (auto& r : ps->async)
                if (r->id == id)
                    r->ready = true;
        });
    }
    return NDIS_STATUS_PENDING;
}

}  // extern "C"
