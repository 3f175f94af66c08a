// Buffers coming back: returns from the stack, grown buffers arriving from
// the asynchronous allocation, the ageing and shrinking of a surplus, and
// the hand-offs to a waiting pause or set-power request.
#include "power/power.h"
#include "rx/rx.h"

namespace {

constexpr LONG kRxSurplusAgeToShrink = 10;

// Frees a grown control block once the surplus has lasted long enough;
// block members always go back on the ring.
void ShrinkOrRearm(Adapter* adapter, RxControlBlock* rcb) {
    if (adapter->RxSurplusAge >= kRxSurplusAgeToShrink && (rcb->Flags & kRcbFromBlock) == 0) {
        adapter->RxSurplusAge = 0;
        FreeRcb(adapter, rcb);
        adapter->RcbCount--;
        return;
    }
    RearmRcb(adapter, rcb);
}

// Gives a grown control block its buffer and puts it on the ring; false when
// it could not be prepared (nothing of it is then left allocated but the block).
bool AddGrownRcb(Adapter* adapter, RxControlBlock* rcb, PVOID va, ULONG64 pa) {
    rcb->AllocVa = va;
    rcb->AllocPa = pa;
    rcb->DataVa = AlignUpVa(va, kRxBufferAlignment);
    rcb->DataPa = pa + (ULONG64)((PUCHAR)rcb->DataVa - (PUCHAR)va);
    if (PrepareRcb(adapter, rcb) != 0) {
        NDIS_PHYSICAL_ADDRESS physical;
        physical.QuadPart = (LONGLONG)pa;
        NdisMFreeSharedMemory(adapter->MiniportAdapterHandle, adapter->RxBufferAllocSize, TRUE, va, physical);
        return false;
    }
    adapter->RcbCount++;
    RearmRcb(adapter, rcb);
    return true;
}

}  // namespace

void RearmRcb(Adapter* adapter, RxControlBlock* rcb) {
    if (PutRcbOnRing(adapter, rcb) != STATUS_SUCCESS) {
        FreeRcb(adapter, rcb);
        adapter->RcbCount--;
    }
}

bool DropActivityReference(Adapter* adapter) {
    adapter->RxActivityRefs--;
    if (adapter->RxActivityRefs == 0 && adapter->RunState == kPausing) {
        adapter->RunState = kPaused;
        return true;
    }
    return false;
}

void CompletePauseIfIdle(Adapter* adapter) {
    if (adapter->RxActivityRefs != 0 || adapter->RunState != kPausing) {
        return;
    }
    adapter->RunState = kPaused;
    ReleaseLockFromDpc(&adapter->RxLock);
    NdisMPauseComplete(adapter->MiniportAdapterHandle);
    AcquireLockAtDpc(&adapter->RxLock);
}

void NTAPI MiniportReturnNetBufferLists(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                        ULONG ReturnFlags) {
    Adapter* adapter = (Adapter*)MiniportAdapterContext;
    LockHold hold = TakeLock(&adapter->RxLock, (ReturnFlags & NDIS_RETURN_FLAGS_DISPATCH_LEVEL) != 0);

    PNET_BUFFER_LIST nbl = NetBufferLists;
    while (nbl != NULL) {
        PNET_BUFFER_LIST next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        RxControlBlock* rcb = (RxControlBlock*)NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0];
        rcb->Flags &= ~kRcbIndicated;
        RemoveEntryList(&rcb->Link);
        AddIndicatedCount(adapter, -1);
        ShrinkOrRearm(adapter, rcb);
        adapter->RxActivityRefs--;
        nbl = next;
    }

    // Only once every returned buffer is back on the ring (or freed) is the
    // data path quiet enough to report low power or a finished pause.
    if (SetPowerWaitsOnNoFrame(adapter)) {
        CompletePendingSetPower(adapter);
    }
    CompletePauseIfIdle(adapter);
    DropLock(hold);
}

void NTAPI MiniportAllocateSharedMemoryComplete(NDIS_HANDLE MiniportAdapterContext, PVOID VirtualAddress,
                                                PNDIS_PHYSICAL_ADDRESS PhysicalAddress, ULONG Length, PVOID Context) {
    (void)Length;
    Adapter* adapter = (Adapter*)MiniportAdapterContext;
    RxControlBlock* rcb = (RxControlBlock*)Context;
    rcb->Flags &= ~kRcbAllocPending;  // nothing else refers to it yet

    // NDIS may call at PASSIVE_LEVEL or DISPATCH_LEVEL; this raises as needed.
    KIRQL irql = KfAcquireSpinLock(&adapter->RxLock.SpinLock);
    bool added = false;
    if (VirtualAddress != NULL && PhysicalAddress != NULL) {
        added = AddGrownRcb(adapter, rcb, VirtualAddress, (ULONG64)PhysicalAddress->QuadPart);
    }
    if (!added) {
        ExFreeToNPagedLookasideList(&adapter->RcbLookaside, rcb);
    }
    adapter->RxGrowPending = 0;
    KfReleaseSpinLock(&adapter->RxLock.SpinLock, irql);

    // A waiting halt may free the adapter, lock included, as soon as the count
    // reaches 0: this is the routine's last touch of the adapter.
    if (InterlockedDecrement(&adapter->RefCount) == 0) {
        NdisSetEvent(&adapter->HaltEvent);
    }
}

void TickRxSurplusAge(Adapter* adapter) {
    LockHold hold = TakeLock(&adapter->RxLock, KeGetCurrentIrql() == DISPATCH_LEVEL);
    if (adapter->RcbCount > adapter->RxCount) {
        adapter->RxSurplusAge++;
    }
    DropLock(hold);
}
