// Allocation of the adapter record and the atomic flag update.
#include "driver/adapter.h"

// Hands out a zeroed adapter record holding one reference, stored through the pointer only once it
// is set up, and changes flag bits with a compare-exchange loop.
NDIS_STATUS AllocateAdapter(Adapter** adapter, NDIS_HANDLE miniportAdapterHandle) {
    *adapter = NULL;
    Adapter* a = (Adapter*)NdisAllocateMemoryWithTagPriority(miniportAdapterHandle, sizeof(Adapter), kDriverTag,
                                                             LowPoolPriority);
    if (a == NULL) {
        return NDIS_STATUS_RESOURCES;
    }
    NdisZeroMemory(a, sizeof(Adapter));
    InterlockedIncrement(&a->RefCount);
    a->TxWaitHead = NULL;
    a->TxWaitTail = NULL;
    // An empty head points at itself; left zeroed, it would not test as empty and an insert would
    // follow a null Blink.
    InitializeListHead(&a->RxList);
    InitializeListHead(&a->RxIndicatedList);
    NdisInitializeEvent(&a->HaltEvent);
    a->AdapterLock.SpinLock = 0;
    a->TxLock.SpinLock = 0;
    a->RxLock.SpinLock = 0;
    InitChipHw(&a->Hw, miniportAdapterHandle);
    *adapter = a;
    return NDIS_STATUS_SUCCESS;
}

void ChangeAdapterFlags(Adapter* adapter, ULONG clear, ULONG set) {
    LONG volatile* flags = (LONG volatile*)&adapter->Flags;
    LONG old = (LONG)AdapterFlags(adapter);
    for (;;) {
        // Set wins over clear: 0x03000000 with clear 0x01000000 and set 0x04000000 gives
        // 0x06000000.
        LONG desired = (LONG)(((ULONG)old & ~clear) | set);
        LONG seen = InterlockedCompareExchange(flags, desired, old);
        if (seen == old) {
            return;
        }
        // Another update got in first; recomputing from the value seen keeps its bits.
        old = seen;
    }
}
