// Scatter/gather DMA: registration, mapping NET_BUFFERs into lists and their
// delivery to MiniportProcessSGList.
//
// ScatterGatherListSize is the room for a list of
//   ceil(MaximumPhysicalMapping / 4096) + 1   elements (a frame of the
//                                             largest size split at page
//                                             boundaries wherever it starts)
//   + kExtraFragments                         (one more per MDL boundary the
//                                             frame may cross)
// so a frame of at most MaximumPhysicalMapping bytes in up to 16 MDLs always
// fits the caller's buffer; a more fragmented frame gets a list the platform
// allocates itself.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "emu/frames.h"
#include "emu/pci.h"
#include "emu/image/driver_call.h"
#include "emu/platform.h"

using namespace emu;

namespace {

constexpr ULONG kExtraFragments = 16;

ULONG listSizeFor(ULONG elements) {
    return static_cast<ULONG>(offsetof(SCATTER_GATHER_LIST, Elements) + elements * sizeof(SCATTER_GATHER_ELEMENT));
}

// NDIS gives scatter/gather DMA only to a device its registration
// attributes call a bus master; with none set yet (a recorded fault, or a
// test's own start-up steps) the device is taken at its word.
bool declaredBusMaster(AdapterState& a) {
    std::lock_guard lk(a.mutex);
    return !a.registration || (a.registration->AttributeFlags & NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER);
}

// A freed list's record, its mapping's room kept, or a new one (caller holds dmaMutex).
SgRecord* takeSgRecord(PlatformState& ps) {
    if (ps.spareSg.empty())
        return &ps.sgRecords.emplace_back();
    SgRecord* rec = ps.spareSg.back();
    ps.spareSg.pop_back();
    return rec;
}

// Caller holds dmaMutex.
void keepSpareSgRecordLocked(PlatformState& ps, SgRecord* rec) {
    rec->own.reset();
    rec->mapping.pieces.clear();
    rec->mapping.pages.clear();
    rec->mapping.adHoc.clear();
    rec->delivered = false;
    ps.spareSg.push_back(rec);
}

void keepSpareSgRecord(PlatformState& ps, SgRecord* rec) {
    std::lock_guard lk(ps.dmaMutex);
    keepSpareSgRecordLocked(ps, rec);
}

// What MiniportProcessSGList is called with, taken from the record while
// the caller holds dmaMutex: once that is let go, the list may be freed and
// its record serve another.
struct SgDeliveryCall {
    AdapterState* adapter;
    MINIPORT_PROCESS_SG_LIST_HANDLER handler;
    PVOID context;
    PSCATTER_GATHER_LIST list;
};

SgDeliveryCall takeDelivery(SgRecord& rec, void* list) {
    rec.delivered = true;
    return {rec.dma->adapter, rec.dma->desc.ProcessSGListHandler, rec.context, static_cast<PSCATTER_GATHER_LIST>(list)};
}

void deliver(Machine& m, const SgDeliveryCall& d) {
    callHandler(m, d.adapter, "MiniportProcessSGList", DISPATCH_LEVEL, [&] {
        callDriver(m, "MiniportProcessSGList", d.handler, &d.adapter->deviceObject, PVOID(nullptr), d.list, d.context);
    });
}

}  // namespace

namespace emu {

DmaRegistration* findDmaRegistration(PlatformState& ps, NDIS_HANDLE handle) {
    for (const auto& d : ps.dma)
        if (d.get() == handle)
            return d.get();
    return nullptr;
}

bool holdsSgList(PlatformState& ps, const NET_BUFFER* nb) {
    std::lock_guard lk(ps.dmaMutex);
    return ps.sgPerNetBuffer.find(nb) != nullptr;
}

std::size_t deliverDeferredSg(Machine& m, std::size_t max, bool onDemand) {
    PlatformState& ps = m.platform();
    std::size_t done = 0;
    while (done < max) {
        SgDeliveryCall d;
        {
            std::lock_guard lk(ps.dmaMutex);
            if (!onDemand && ps.sgDelivery != SgDelivery::EndOfHostCall)
                break;
            if (ps.deferredSg.empty())
                break;
            void* list = ps.deferredSg.front();
            ps.deferredSg.pop_front();
            SgRecord* const* rec = ps.sgLists.find(list);
            if (!rec)
                continue;  // freed before its delivery
            d = takeDelivery(**rec, list);
        }
        deliver(m, d);
        ++done;
    }
    return done;
}

}  // namespace emu

std::size_t Machine::deliverDeferredSgLists(std::size_t max) {
    HostCall call(*this);
    return deliverDeferredSg(*this, max, true);
}

extern "C" {

NDIS_STATUS NTAPI NdisMRegisterScatterGatherDma(NDIS_HANDLE MiniportAdapterHandle,
                                                PNDIS_SG_DMA_DESCRIPTION DmaDescription,
                                                PNDIS_HANDLE NdisMiniportDmaHandle) {
    PlatformCall c("NdisMRegisterScatterGatherDma", PASSIVE_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    if (!a)
        return NDIS_STATUS_INVALID_PARAMETER;
    if (!c.checkHeader(DmaDescription ? &DmaDescription->Header : nullptr, NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION,
                       NDIS_SG_DMA_DESCRIPTION_REVISION_1, sizeof(NDIS_SG_DMA_DESCRIPTION),
                       "scatter/gather DMA description", a))
        return NDIS_STATUS_INVALID_PARAMETER;
    if (!NdisMiniportDmaHandle || !DmaDescription->ProcessSGListHandler) {
        c.violation(Rule::InvalidParameter,
                    "NdisMRegisterScatterGatherDma without a MiniportProcessSGList or a place for the handle", a);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    c.checkResourceClaim(*a);
    if (!declaredBusMaster(*a))
        return NDIS_STATUS_NOT_SUPPORTED;
    {
        std::lock_guard lk(c.ps.dmaMutex);
        for (const auto& d : c.ps.dma) {
            if (d->adapter == a) {
                c.violation(Rule::CallOutOfState, "scatter/gather DMA registered twice for one adapter", a);
                return NDIS_STATUS_FAILURE;
            }
        }
    }
    if (c.m.faults().shouldFail("sg-dma", DmaDescription->MaximumPhysicalMapping))
        return c.m.faults().failureStatus("sg-dma");
    ULONG pages = (DmaDescription->MaximumPhysicalMapping + ULONG(kPageSize) - 1) / ULONG(kPageSize);
    auto rec = std::make_unique<DmaRegistration>();
    rec->adapter = a;
    rec->desc = *DmaDescription;
    rec->sgListSize = listSizeFor(pages + 1 + kExtraFragments);
    DmaDescription->ScatterGatherListSize = rec->sgListSize;
    void* handle = rec.get();
    {
        std::lock_guard lk(c.ps.dmaMutex);
        c.ps.dma.push_back(std::move(rec));
    }
    c.m.resources().add(ResourceKind::ScatterGatherDma, handle, a, 0);
    *NdisMiniportDmaHandle = handle;
    return NDIS_STATUS_SUCCESS;
}

void NTAPI NdisMDeregisterScatterGatherDma(NDIS_HANDLE NdisMiniportDmaHandle) {
    PlatformCall c("NdisMDeregisterScatterGatherDma", PASSIVE_LEVEL);
    if (!c.release(ResourceKind::ScatterGatherDma, NdisMiniportDmaHandle, ", already deregistered",
                   ", which is no DMA handle"))
        return;
    std::lock_guard lk(c.ps.dmaMutex);
    auto it = std::find_if(c.ps.dma.begin(), c.ps.dma.end(),
                           [&](const auto& d) { return d.get() == NdisMiniportDmaHandle; });
    std::unique_ptr<DmaRegistration> rec = std::move(*it);
    c.ps.dma.erase(it);
    if (rec->outstandingLists > 0)
        c.violation(Rule::CallOutOfState,
                    "scatter/gather DMA deregistered with " + std::to_string(rec->outstandingLists) +
                        " scatter/gather list(s) not freed",
                    rec->adapter);
    if (rec->pendingAsync > 0) {
        c.violation(Rule::CallOutOfState,
                    "scatter/gather DMA deregistered with " + std::to_string(rec->pendingAsync) +
                        " asynchronous shared-memory allocation(s) not completed; they never will be",
                    rec->adapter);
        std::erase_if(c.ps.async, [&](const auto& r) { return r->dma == rec.get(); });
    }
    c.ps.deregisteredDma.push_back(std::move(rec));
}

NDIS_STATUS NTAPI NdisMAllocateNetBufferSGList(NDIS_HANDLE NdisMiniportDmaHandle, PNET_BUFFER NetBuffer, PVOID Context,
                                               ULONG Flags, PVOID ScatterGatherListBuffer,
                                               ULONG ScatterGatherListBufferSize) {
    (void)Flags;
    PlatformCall c("NdisMAllocateNetBufferSGList", DISPATCH_LEVEL);
    DmaRegistration* dma;
    SgDelivery delivery;
    SgRecord* rec = nullptr;
    {
        std::lock_guard lk(c.ps.dmaMutex);
        dma = findDmaRegistration(c.ps, NdisMiniportDmaHandle);
        delivery = c.ps.sgDelivery;
        if (dma)
            rec = takeSgRecord(c.ps);
    }
    if (!dma) {
        c.violation(Rule::InvalidHandle, "NdisMAllocateNetBufferSGList given an unknown DMA handle");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    AdapterState* a = dma->adapter;
    c.requireNoLocks(a);
    if (!NetBuffer || !NetBuffer->CurrentMdl) {
        c.violation(Rule::InvalidParameter, "NdisMAllocateNetBufferSGList for a NET_BUFFER without data", a);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // A record taken and not used goes back before any early return.
    struct SpareBack {
        PlatformState& ps;
        SgRecord*& rec;
        ~SpareBack() {
            if (rec)
                keepSpareSgRecord(ps, rec);
        }
    } spareBack{c.ps, rec};
    if (c.m.faults().shouldFail("sg-list", NetBuffer->DataLength))
        return c.m.faults().failureStatus("sg-list");

    // The list starts at the beginning of CurrentMdl and covers the bytes
    // before the data in it as well as the data.
    rec->dma = dma;
    rec->netBuffer = NetBuffer;
    rec->context = Context;
    std::uint64_t left = std::uint64_t(NetBuffer->CurrentMdlOffset) + NetBuffer->DataLength;
    int hops = 0;
    for (PMDL mdl = NetBuffer->CurrentMdl; mdl && left > 0; mdl = mdl->Next) {
        if (++hops > kMaxMdlChain) {
            c.m.physicalMemory().unmap(rec->mapping);
            c.violation(Rule::InvalidParameter,
                        "NdisMAllocateNetBufferSGList: the MDL chain goes on beyond " + std::to_string(kMaxMdlChain) +
                            " MDLs (a cycle?)",
                        a);
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        std::uint64_t n = std::min<std::uint64_t>(mdl->ByteCount, left);
        left -= n;
        if (n == 0)
            continue;
        void* va = static_cast<std::uint8_t*>(mdl->StartVa) + mdl->ByteOffset;
        // Pieces that continue the last one (across an MDL boundary too) join
        // it. What lies in shared memory or stack pages an allocation holds:
        // only memory outside both is looked for among the allocations.
        const bool registered =
            c.m.physicalMemory().map(va, n, a, !(dma->desc.Flags & NDIS_SG_DMA_64_BIT_ADDRESS), rec->mapping);
        if (!registered && !c.m.resources().containsRange(va, n)) {
            c.m.physicalMemory().unmap(rec->mapping);
            c.violation(Rule::InvalidParameter,
                        "NdisMAllocateNetBufferSGList: an MDL describes " + std::to_string(n) + " bytes at " +
                            hex(reinterpret_cast<std::uintptr_t>(va)) + " that no allocation holds",
                        a);
            return NDIS_STATUS_INVALID_PARAMETER;
        }
    }
    if (left > 0) {
        c.m.physicalMemory().unmap(rec->mapping);
        c.violation(Rule::InvalidParameter,
                    "NdisMAllocateNetBufferSGList: the NET_BUFFER describes " + std::to_string(left) +
                        " more bytes than its MDL chain holds",
                    a);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const std::vector<PhysicalMemory::Piece>& pieces = rec->mapping.pieces;

    ULONG needed = listSizeFor(static_cast<ULONG>(pieces.size()));
    bool fits = ScatterGatherListBuffer && ScatterGatherListBufferSize >= needed &&
                reinterpret_cast<std::uintptr_t>(ScatterGatherListBuffer) % alignof(SCATTER_GATHER_LIST) == 0;
    void* storage = ScatterGatherListBuffer;
    if (!fits) {
        rec->own = std::make_unique<std::uint8_t[]>(needed);
        storage = rec->own.get();
    }
    auto* list = static_cast<PSCATTER_GATHER_LIST>(storage);
    list->NumberOfElements = static_cast<ULONG>(pieces.size());
    list->Reserved = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        list->Elements[i].Address.QuadPart = static_cast<LONGLONG>(pieces[i].pa);
        list->Elements[i].Length = static_cast<ULONG>(pieces[i].len);
        list->Elements[i].Reserved = 0;
    }
    SgRecord* r = std::exchange(rec, nullptr);  // the tables' from here on
    bool secondList = false;
    bool bufferBusy = false;
    SgDeliveryCall immediate{};
    {
        std::lock_guard lk(c.ps.dmaMutex);
        SgRecord*& entry = c.ps.sgLists.findOrAdd(list);
        bufferBusy = entry != nullptr;
        if (!bufferBusy) {
            entry = r;
            secondList = c.ps.sgPerNetBuffer.findOrAdd(NetBuffer)++ > 0;
            ++dma->outstandingLists;
            if (delivery == SgDelivery::Immediate)
                immediate = takeDelivery(*r, list);
        }
    }
    if (bufferBusy) {
        c.m.physicalMemory().unmap(r->mapping);
        keepSpareSgRecord(c.ps, r);
        c.violation(Rule::InvalidParameter,
                    "NdisMAllocateNetBufferSGList into a buffer that still holds an outstanding list", a);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (secondList)
        c.violation(Rule::SgListTwice,
                    "NdisMAllocateNetBufferSGList for a NET_BUFFER that still holds a scatter/gather list", a);
    // Recorded as handed out before any other thread can deliver it: a
    // deferred list may be delivered, sent and freed elsewhere at once.
    c.m.resources().add(ResourceKind::ScatterGatherList, list, a, NetBuffer->DataLength);
    if (delivery == SgDelivery::Immediate) {
        deliver(c.m, immediate);
    } else {
        std::lock_guard lk(c.ps.dmaMutex);
        c.ps.deferredSg.push_back(list);
    }
    return NDIS_STATUS_SUCCESS;
}

void NTAPI NdisMFreeNetBufferSGList(NDIS_HANDLE NdisMiniportDmaHandle, PSCATTER_GATHER_LIST pSGL,
                                    PNET_BUFFER NetBuffer) {
    PlatformCall c("NdisMFreeNetBufferSGList", DISPATCH_LEVEL);
    if (!c.release(ResourceKind::ScatterGatherList, pSGL, ", already freed", ", which is no outstanding list"))
        return;
    // What the checks below need, taken before the record serves the next list.
    DmaRegistration* dma;
    const NET_BUFFER* netBuffer;
    bool delivered;
    {
        std::lock_guard lk(c.ps.dmaMutex);
        // The resource table knew the list, so the table holds its record.
        SgRecord* rec = nullptr;
        if (!c.ps.sgLists.update(pSGL, [&rec](SgRecord* r) {
                rec = r;
                return false;
            }))
            return;
        c.ps.sgPerNetBuffer.update(rec->netBuffer, [](std::size_t& lists) { return --lists > 0; });
        dma = rec->dma;
        netBuffer = rec->netBuffer;
        delivered = rec->delivered;
        --dma->outstandingLists;
        if (!delivered)
            std::erase(c.ps.deferredSg, static_cast<void*>(pSGL));
        c.m.physicalMemory().unmap(rec->mapping);
        keepSpareSgRecordLocked(c.ps, rec);
    }
    AdapterState* a = dma->adapter;
    if (dma != NdisMiniportDmaHandle)
        c.violation(Rule::InvalidParameter, "NdisMFreeNetBufferSGList with another DMA handle than the list's", a);
    if (netBuffer != NetBuffer)
        c.violation(Rule::InvalidParameter, "NdisMFreeNetBufferSGList with another NET_BUFFER than the list's", a);
    if (!delivered)
        c.violation(Rule::InvalidParameter, "NdisMFreeNetBufferSGList of a list not yet delivered", a);
    // Undoing a mapping orders the driver's and the stack's later use of the
    // buffers after the device's last access through it.
    a->slot.order.toDriver.acquire();
}

}  // extern "C"
