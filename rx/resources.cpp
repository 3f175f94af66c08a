// Allocation of the receive ring, the buffer block and the control blocks.
#include "rx/rx.h"

namespace {

// Builds the receive path's memory in two steps. AllocateRxPools sets up the lookaside list, the
// sizes and the frame-list pool; AllocateRxResources then uses them to get the descriptor ring,
// one shared block of buffers and a control block for each buffer it can arm. AllocateBufferBlock
// settles RxRingEntries, which bounds the slot search in ring.cpp, so it has to run before the
// first PutRcbOnRing; RxList must be initialised by then too. PrepareRcb and FreeRcb also serve
// the buffers that return.cpp adds and drops later.
constexpr ULONG kDetailRxSharedMemory = 0x402;
constexpr ULONG kDetailRxNoMdl = 0x405;
constexpr ULONG kDetailRxNoNbl = 0x407;
constexpr ULONG kDetailRxNoRcb = 0x408;

constexpr LONG kMinRcbLimit = 128;
constexpr LONG kMinRcbsToStart = 5;
constexpr LONG kMinBufferBlockEntries = 4;

void InitNblPoolParameters(NET_BUFFER_LIST_POOL_PARAMETERS* p) {
    InitNdisObject(p, sizeof(*p), NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1);
    p->ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
    // NdisAllocateNetBufferAndNetBufferList, which PrepareRcb calls, needs a pool created with
    // this set to TRUE and a DataSize of 0.
    p->fAllocateNetBuffer = TRUE;
    p->ContextSize = 0;
    p->PoolTag = kDriverTag;
    p->DataSize = 0;
}

// Halves the number of entries until a buffer block is granted; entries of 4
// or fewer are not tried. Sets RxRingEntries either way.
void AllocateBufferBlock(Adapter* adapter) {
    LONG n = adapter->RxCount;
    if (n > kRxSlotCount) {
        n = kRxSlotCount;  // the slot table holds no more
    }
    adapter->RxBufferBlockVa = NULL;
    // Starting from 64, the counts tried are 64, 32, 16 and 8; the next halving gives 4, which
    // ends the loop with the pointer still NULL.
    while (n > kMinBufferBlockEntries) {
        ULONG64 size = (ULONG64)(ULONG)n * adapter->RxBufferAllocSize;
        // NDIS takes the length as a ULONG, so the cast below would cut a larger product short.
        if (size > kMaxUlong) {
            adapter->RxBufferBlockVa = NULL;
            break;
        }
        NdisMAllocateSharedMemory(adapter->MiniportAdapterHandle, (ULONG)size, TRUE, &adapter->RxBufferBlockVa,
                                  &adapter->RxBufferBlockPa);
        if (adapter->RxBufferBlockVa != NULL) {
            break;
        }
        n >>= 1;
    }
    adapter->RxRingEntries = n;
}

void ArmInitialBuffers(Adapter* adapter, ULONG* detail) {
    LONG n = adapter->RxRingEntries;
    for (LONG i = 0; i < n; i++) {
        adapter->RxSlots[i] = NULL;
    }
    PUCHAR cursorVa = (PUCHAR)adapter->RxBufferBlockVa;
    ULONG64 cursorPa = (ULONG64)adapter->RxBufferBlockPa.QuadPart;

    for (LONG i = 0; i < n; i++) {
        HwDescriptor* d = adapter->RxRingBase + i;
        d->Opts1 = d->Opts2 = d->AddrLow = d->AddrHigh = 0;
        // EOR belongs on the last entry in use, which comes before RxCount - 1 once the block was
        // halved. FillRxDescriptor keeps the bit when it arms the descriptor.
        if (i == n - 1) {
            d->Opts1 = kDescEor;
        }

        RxControlBlock* rcb = (RxControlBlock*)ExAllocateFromNPagedLookasideList(&adapter->RcbLookaside);
        if (rcb == NULL) {
            *detail = kDetailRxNoRcb;
            continue;
        }
        NdisZeroMemory(rcb, sizeof(*rcb));
        rcb->DataVa = AlignUpVa(cursorVa, kRxBufferAlignment);
        // The physical address moves by the same step as the virtual one, so both name the same
        // byte: a cursor ending in 4 moves up 4 to a multiple of 8, and DataPa becomes cursorPa +
        // 4.
        rcb->DataPa = cursorPa + (ULONG64)((PUCHAR)rcb->DataVa - cursorVa);

        *detail = PrepareRcb(adapter, rcb);
        if (*detail != 0) {
            // The piece of the block stays for the next control block.
            ExFreeToNPagedLookasideList(&adapter->RcbLookaside, rcb);
            continue;
        }
        cursorVa += adapter->RxBufferAllocSize;
        cursorPa += adapter->RxBufferAllocSize;
        // Set after PrepareRcb, which clears Flags, and before PutRcbOnRing, because without it
        // FreeRcb would pass a piece of the block to NdisMFreeSharedMemory.
        rcb->Flags |= kRcbFromBlock;
        // Slots fill 0, 1, 2 ... in order; at most n blocks go into n slots.
        if (PutRcbOnRing(adapter, rcb) != STATUS_SUCCESS) {
            FreeRcb(adapter, rcb);
            continue;
        }
        adapter->RcbCount++;
    }
}

}  // namespace

NDIS_STATUS AllocateRxPools(Adapter* adapter) {
    ExInitializeNPagedLookasideList(&adapter->RcbLookaside, NULL, NULL, 0, sizeof(RxControlBlock), kDriverTag, 0);
    // Recorded at once, since the pool allocation below can fail and leaves the list in place for
    // FreeAdapter.
    SetAdapterFlags(adapter, kLookasideReady);

    adapter->RcbLimit = adapter->RxCount > kMinRcbLimit ? adapter->RxCount : kMinRcbLimit;
    // A buffer and the room to align it; the ring is sized by the same unit.
    adapter->RxBufferAllocSize = kFrameBufferBytes + kRxBufferAlignment;
    adapter->RxRingUnit = kFrameBufferBytes;

    NET_BUFFER_LIST_POOL_PARAMETERS pool;
    InitNblPoolParameters(&pool);
    adapter->NblPool = NdisAllocateNetBufferListPool(adapter->MiniportAdapterHandle, &pool);
    if (adapter->NblPool == NULL) {
        return NDIS_STATUS_RESOURCES;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS AllocateRxResources(Adapter* adapter) {
    ULONG detail = 0;

    ULONG64 ringSize = (ULONG64)adapter->RxRingUnit * (ULONG)adapter->RxCount;
    // Taking the alignment off the limit here keeps the addition below from wrapping a ULONG.
    if (ringSize > kMaxUlong - kHwRingAlignment) {
        adapter->RxRingAllocSize = 0xFFFFFFFF;
        adapter->RxRingVa = NULL;
    } else {
        adapter->RxRingAllocSize = (ULONG)ringSize + kHwRingAlignment;
        NdisMAllocateSharedMemory(adapter->MiniportAdapterHandle, adapter->RxRingAllocSize, FALSE,
                                  &adapter->RxRingVa, &adapter->RxRingPa);
        if (adapter->RxRingVa == NULL) {
            detail = kDetailRxSharedMemory;
        } else {
            // The extra kHwRingAlignment bytes leave room for this rounding. RxRingVa and RxRingPa
            // keep the unrounded addresses of the allocation.
            adapter->RxRingBase = (HwDescriptor*)AlignUpVa(adapter->RxRingVa, kHwRingAlignment);
            adapter->Hw.RxRingBasePa = AlignUpPa(adapter->RxRingPa, kHwRingAlignment);
            adapter->RxFreeSlotHint = 0;

            AllocateBufferBlock(adapter);
            if (adapter->RxBufferBlockVa == NULL) {
                detail = kDetailRxSharedMemory;
            } else {
                ArmInitialBuffers(adapter, &detail);
            }
        }
    }

    adapter->RxNextIndex = 0;
    // Every control block must always find a slot of its own, so the pool
    // never grows beyond the descriptors the ring has (fewer than configured
    // once the buffer block was halved).
    if (adapter->RcbLimit > adapter->RxRingEntries) {
        adapter->RcbLimit = adapter->RxRingEntries;
    }
    // A shortfall is tolerated: 40 armed control blocks out of 64 entries are enough to start, 4
    // are not. When it fails after the arming loop, detail holds the result of the last entry
    // tried.
    if (adapter->RcbCount >= kMinRcbsToStart) {
        return NDIS_STATUS_SUCCESS;
    }
    NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, 1, detail);
    return NDIS_STATUS_RESOURCES;
}

ULONG PrepareRcb(Adapter* adapter, RxControlBlock* rcb) {
    rcb->Flags = 0;
    rcb->NetBufferList = NULL;
    rcb->Mdl = NdisAllocateMdl(adapter->MiniportAdapterHandle, rcb->DataVa, kFrameBufferBytes);
    if (rcb->Mdl == NULL) {
        return kDetailRxNoMdl;
    }
    rcb->NetBufferList = NdisAllocateNetBufferAndNetBufferList(adapter->NblPool, 0, 0, rcb->Mdl, 0, 0);
    if (rcb->NetBufferList == NULL) {
        // Undone here so that on failure the caller has just the control block itself, and any
        // buffer it brought, to release.
        NdisFreeMdl(rcb->Mdl);
        rcb->Mdl = NULL;
        return kDetailRxNoNbl;
    }
    rcb->NetBufferList->SourceHandle = adapter->MiniportAdapterHandle;
    // The way back from a returned frame list to its control block; MiniportReturnNetBufferLists
    // reads it.
    NET_BUFFER_LIST_MINIPORT_RESERVED(rcb->NetBufferList)[0] = rcb;
    return 0;
}

// Expects a control block that PrepareRcb completed, and leaves RcbCount to the caller.
void FreeRcb(Adapter* adapter, RxControlBlock* rcb) {
    NdisFreeMdl(rcb->Mdl);
    NdisFreeNetBufferList(rcb->NetBufferList);
    rcb->Mdl = NULL;
    rcb->NetBufferList = NULL;
    // A grown control block owns its shared memory, which is freed by the address it was allocated
    // at, not by the aligned DataVa.
    if ((rcb->Flags & kRcbFromBlock) == 0) {
        NDIS_PHYSICAL_ADDRESS pa;
        pa.QuadPart = (LONGLONG)rcb->AllocPa;
        NdisMFreeSharedMemory(adapter->MiniportAdapterHandle, adapter->RxBufferAllocSize, TRUE, rcb->AllocVa, pa);
    }
    rcb->DataVa = NULL;
    rcb->AllocVa = NULL;
    rcb->Descriptor = NULL;
    ExFreeToNPagedLookasideList(&adapter->RcbLookaside, rcb);
}
