// Ring primitives: slots, arming descriptors, re-arming.
#include "rx/rx.h"

NTSTATUS AssignRxSlot(Adapter* adapter, RxControlBlock* rcb) {
    LONG slot = adapter->RxFreeSlotHint;
    for (LONG tried = 0; tried < adapter->RxRingEntries; tried++) {
        if (adapter->RxSlots[slot] == NULL) {
            adapter->RxSlots[slot] = rcb;
            rcb->Descriptor = adapter->RxRingBase + slot;
            adapter->RxFreeSlotHint = NextRxSlot(adapter, slot);
            return STATUS_SUCCESS;
        }
        slot = NextRxSlot(adapter, slot);
    }
    return STATUS_UNSUCCESSFUL;
}

void FillRxDescriptor(HwDescriptor* descriptor, RxControlBlock* rcb) {
    // The controller may read the descriptor as soon as OWN is set, so every
    // other field is in place first and OWN is the last store; the first
    // store takes OWN away, should the descriptor still carry it.
    volatile HwDescriptor* d = descriptor;
    ULONG eor = d->Opts1 & kDescEor;
    d->Opts1 = eor | kFrameBufferBytes;
    d->Opts2 = 0;
    d->AddrHigh = (ULONG)(rcb->DataPa >> 32);
    d->AddrLow = (ULONG)rcb->DataPa;
    KeMemoryBarrier();
    d->Opts1 = eor | kFrameBufferBytes | kDescOwn;
}

NTSTATUS PutRcbOnRing(Adapter* adapter, RxControlBlock* rcb) {
    // Without a slot of its own a control block must not be armed: its old
    // descriptor may already belong to another control block.
    if (AssignRxSlot(adapter, rcb) != STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    InsertTailList(&adapter->RxList, &rcb->Link);
    rcb->Flags |= kRcbOnRing;
    FillRxDescriptor(rcb->Descriptor, rcb);
    adapter->RxOnRingCount++;
    return STATUS_SUCCESS;
}

static void ClearRxSlots(Adapter* adapter) {
    for (LONG i = 0; i < adapter->RxRingEntries; i++) {
        adapter->RxSlots[i] = NULL;
    }
}

void ResetRxRing(Adapter* adapter) {
    adapter->RxNextIndex = 0;
    adapter->RxFreeSlotHint = 0;
    ClearRxSlots(adapter);

    LONG onRing = adapter->RxOnRingCount;
    for (LONG i = 0; i < onRing; i++) {
        RxControlBlock* rcb = RcbFromLink(RemoveHeadList(&adapter->RxList));
        rcb->Flags &= ~kRcbOnRing;
        adapter->RxOnRingCount--;
        (void)PutRcbOnRing(adapter, rcb);  // cannot fail: the slots were just cleared
    }

    // The restarted receive engine walks from descriptor 0; the descriptors
    // of the empty slots may still carry OWN and the buffer of a control block
    // that moved to a lower slot or is held by the stack. Leave them holding
    // nothing but EOR.
    for (LONG i = onRing; i < adapter->RxRingEntries; i++) {
        volatile HwDescriptor* d = adapter->RxRingBase + i;
        ULONG eor = d->Opts1 & kDescEor;
        d->Opts1 = eor;
        d->Opts2 = 0;
        d->AddrLow = 0;
        d->AddrHigh = 0;
    }
}
