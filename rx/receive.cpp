// Receive processing: harvesting completed descriptors, indicating their
// frames in batches, the low-resources mode and the start of pool growth.
#include "power/power.h"
#include "rx/rx.h"

// Here, beside its one caller on the data path, so that it is inlined there.
void AdvanceRxIndex(Adapter* adapter) {
    LONG index = adapter->RxNextIndex;
    volatile const HwDescriptor* d = adapter->RxRingBase + index;
    if (index + 1 == adapter->RxRingEntries || (d->Opts1 & kDescEor) != 0) {
        adapter->RxNextIndex = 0;
    } else {
        adapter->RxNextIndex = index + 1;
    }
}

namespace {

constexpr ULONG kRxBatch = 20;
constexpr int kRxMaxPasses = 52;
constexpr LONG kRxLowResourcesThreshold = 4;  // fewer on the ring: the stack must copy

enum TakeResult { kTaken, kDropped, kNothingReady };

// A chain of frame lists in ring order.
struct NblChain {
    PNET_BUFFER_LIST Head;
    PNET_BUFFER_LIST Tail;
    ULONG Count;
};

void Append(NblChain* chain, PNET_BUFFER_LIST nbl) {
    NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
    if (chain->Tail == NULL) {
        chain->Head = nbl;
    } else {
        NET_BUFFER_LIST_NEXT_NBL(chain->Tail) = nbl;
    }
    chain->Tail = nbl;
    chain->Count++;
}

// The controller reports up to 16383 bytes, but a buffer holds 1600: a length
// beyond the buffer would let the stack read past it, and one shorter than an
// Ethernet header is no frame.
bool UsableLength(ULONG length) {
    return length >= kEthHeaderBytes && length <= kFrameBufferBytes;
}

// Takes the frame at RxNextIndex off the ring. A frame the stack must not see
// is re-armed at once; a usable one is left in *taken with its length set.
TakeResult TakeNextFrame(Adapter* adapter, RxControlBlock** taken) {
    if (IsListEmpty(&adapter->RxList)) {
        return kNothingReady;
    }
    LONG index = adapter->RxNextIndex;
    RxControlBlock* rcb = adapter->RxSlots[index];
    if (rcb == NULL || (rcb->Flags & kRcbOnRing) == 0) {
        return kNothingReady;
    }
    ULONG opts1 = ((volatile HwDescriptor*)rcb->Descriptor)->Opts1;
    if ((opts1 & kDescOwn) != 0) {
        return kNothingReady;
    }
    // Nothing the controller wrote before it cleared OWN may be read early.
    KeMemoryBarrier();

    RemoveEntryList(&rcb->Link);
    adapter->RxSlots[index] = NULL;
    AdvanceRxIndex(adapter);
    adapter->RxOnRingCount--;
    rcb->Flags &= ~kRcbOnRing;

    // The filter and the power state are set under other locks; a frame that
    // meets a change of either may go either way.
    ULONG length = opts1 & kDescRxLengthMask;
    if ((opts1 & kDescRxError) != 0 || !UsableLength(length) ||
        __atomic_load_n(&adapter->PacketFilter, __ATOMIC_RELAXED) == 0 ||
        __atomic_load_n(&adapter->DevicePowerState, __ATOMIC_ACQUIRE) != NdisDeviceStateD0) {
        RearmRcb(adapter, rcb);
        return kDropped;
    }
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(rcb->NetBufferList);
    NET_BUFFER_DATA_LENGTH(nb) = length;
    rcb->Mdl->ByteCount = length;
    CountFrameClass(&adapter->RxClass, nb, FrameSource::kOwnBuffer);
    *taken = rcb;
    return kTaken;
}

// One pass: takes up to kRxBatch frames, indicates them, and re-arms the ones
// indicated under low resources. Returns false when the ring had no more.
bool ReceivePass(Adapter* adapter, bool* lowResourcesSeen) {
    NblChain normal = {NULL, NULL, 0};
    NblChain lowResources = {NULL, NULL, 0};
    bool more = true;
    while (normal.Count + lowResources.Count < kRxBatch) {
        RxControlBlock* rcb = NULL;
        TakeResult result = TakeNextFrame(adapter, &rcb);
        if (result == kNothingReady) {
            more = false;
            break;
        }
        if (result == kDropped) {
            continue;
        }
        PNET_BUFFER_LIST nbl = rcb->NetBufferList;
        nbl->NblFlags &= ~(ULONG)NBL_FLAGS_MINIPORT_RESERVED;
        if (adapter->RxOnRingCount >= kRxLowResourcesThreshold) {
            rcb->Flags |= kRcbIndicated;
            InsertTailList(&adapter->RxIndicatedList, &rcb->Link);
            adapter->RxActivityRefs++;
            Append(&normal, nbl);
        } else {
            rcb->Flags |= kRcbLowResources;
            Append(&lowResources, nbl);
            adapter->RxSurplusAge = 0;
            *lowResourcesSeen = true;
        }
    }
    ULONG indicated = normal.Count + lowResources.Count;
    if (indicated == 0) {
        return false;
    }
    AddIndicatedCount(adapter, (LONG)indicated);

    ReleaseLockFromDpc(&adapter->RxLock);
    if (normal.Head != NULL) {
        NdisMIndicateReceiveNetBufferLists(adapter->MiniportAdapterHandle, normal.Head, 0, normal.Count,
                                           NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
    }
    if (lowResources.Head != NULL) {
        NdisMIndicateReceiveNetBufferLists(adapter->MiniportAdapterHandle, lowResources.Head, 0, lowResources.Count,
                                           NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES);
    }
    AcquireLockAtDpc(&adapter->RxLock);

    // The stack is done with these once the indication has returned.
    PNET_BUFFER_LIST nbl = lowResources.Head;
    while (nbl != NULL) {
        PNET_BUFFER_LIST next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        RxControlBlock* rcb = (RxControlBlock*)NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0];
        rcb->Flags &= ~kRcbLowResources;
        AddIndicatedCount(adapter, -1);
        RearmRcb(adapter, rcb);
        nbl = next;
    }
    if (SetPowerWaitsOnNoFrame(adapter)) {
        CompletePendingSetPower(adapter);
    }
    return more;
}

// Asks for one more buffer; MiniportAllocateSharedMemoryComplete adds it.
void StartPoolGrowth(Adapter* adapter) {
    RxControlBlock* rcb = (RxControlBlock*)ExAllocateFromNPagedLookasideList(&adapter->RcbLookaside);
    if (rcb == NULL) {
        return;
    }
    InterlockedIncrement(&adapter->RefCount);
    adapter->RxGrowPending = 1;
    NdisZeroMemory(rcb, sizeof(*rcb));
    rcb->Flags = kRcbAllocPending;
    NDIS_STATUS status = NdisMAllocateSharedMemoryAsync(adapter->DmaHandle, adapter->RxBufferAllocSize, TRUE, rcb);
    if (status != NDIS_STATUS_PENDING) {
        rcb->Flags = 0;
        ExFreeToNPagedLookasideList(&adapter->RcbLookaside, rcb);
        adapter->RxGrowPending = 0;
        InterlockedDecrement(&adapter->RefCount);
    }
}

}  // namespace

void ProcessReceives(Adapter* adapter) {
    if (adapter->RunState != kRunning) {
        return;
    }
    adapter->RxActivityRefs++;
    bool lowResourcesSeen = false;
    for (int pass = 0; pass < kRxMaxPasses; pass++) {
        if (!ReceivePass(adapter, &lowResourcesSeen)) {
            break;
        }
    }
    if (lowResourcesSeen && !adapter->RxGrowPending && adapter->RcbCount < adapter->RcbLimit) {
        StartPoolGrowth(adapter);
    }
    adapter->RxActivityRefs--;
    CompletePauseIfIdle(adapter);
}

NDIS_STATUS RestartReceiver(Adapter* adapter) {
    if (ReceiverEnabled(&adapter->Hw)) {
        return NDIS_STATUS_SUCCESS;
    }
    if (!IsListEmpty(&adapter->RxList)) {
        volatile HwDescriptor* first = RcbFromLink(adapter->RxList.Flink)->Descriptor;
        if ((first->Opts1 & kDescOwn) == 0) {
            ProcessReceives(adapter);
        }
    }
    if (__atomic_load_n(&adapter->DevicePowerState, __ATOMIC_ACQUIRE) > NdisDeviceStateD0) {
        return NDIS_STATUS_HARD_ERRORS;
    }
    HwCommand(&adapter->Hw, HwCmdRxEnable);
    return NDIS_STATUS_SUCCESS;
}
