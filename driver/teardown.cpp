// The one teardown routine: releases whatever an adapter holds, at any stage
// of its construction, and then the record itself.
#include "driver/driver.h"
#include "rx/rx.h"
#include "tx/tx.h"

namespace {

void FreeShared(Adapter* adapter, ULONG size, BOOLEAN cached, PVOID* va, NDIS_PHYSICAL_ADDRESS pa) {
    if (*va != NULL) {
        NdisMFreeSharedMemory(adapter->MiniportAdapterHandle, size, cached, *va, pa);
        *va = NULL;
    }
}

void FreePool(PVOID* p) {
    if (*p != NULL) {
        NdisFreeMemory(*p, 0, 0);
        *p = NULL;
    }
}

}  // namespace

void FreeAdapter(Adapter* adapter) {
    NDIS_HANDLE handle = adapter->MiniportAdapterHandle;

    // The interrupt goes first: its routine reads the ports released below.
    if (TestAdapterFlags(adapter, kInterruptRegistered)) {
        NdisMDeregisterInterruptEx(adapter->InterruptHandle);
        ClearAdapterFlags(adapter, kInterruptRegistered);
    }
    if (adapter->MappedMemory != NULL) {
        NdisMUnmapIoSpace(handle, adapter->MappedMemory, adapter->MemoryLength);
        adapter->MappedMemory = NULL;
    }
    if (adapter->Hw.IoBase != NULL) {
        NdisMDeregisterIoPortRange(handle, adapter->IoPortStart.LowPart, adapter->IoPortLength, adapter->Hw.IoBase);
        adapter->Hw.IoBase = NULL;
    }

    // Control blocks go while the pool and lookaside list they came from exist.
    while (!IsListEmpty(&adapter->RxList)) {
        FreeRcb(adapter, RcbFromLink(RemoveHeadList(&adapter->RxList)));
    }
    FreeShared(adapter, (ULONG)adapter->RxRingEntries * adapter->RxBufferAllocSize, TRUE, &adapter->RxBufferBlockVa,
               adapter->RxBufferBlockPa);
    FreeShared(adapter, adapter->RxRingAllocSize, FALSE, &adapter->RxRingVa, adapter->RxRingPa);
    if (adapter->NblPool != NULL) {
        NdisFreeNetBufferListPool(adapter->NblPool);
        adapter->NblPool = NULL;
    }
    if (TestAdapterFlags(adapter, kLookasideReady)) {
        ExDeleteNPagedLookasideList(&adapter->RcbLookaside);
        ClearAdapterFlags(adapter, kLookasideReady);
    }

    // Staging MDLs before the block they describe.
    while (adapter->StagingFreeList != NULL) {
        TxStagingBuffer* staging = adapter->StagingFreeList;
        adapter->StagingFreeList = staging->Next;
        if (staging->Mdl != NULL) {
            NdisFreeMdl(staging->Mdl);
            staging->Mdl = NULL;
        }
    }
    FreeShared(adapter, adapter->StagingBlockSize, TRUE, &adapter->StagingBlockVa, adapter->StagingBlockPa);
    FreeShared(adapter, adapter->TxRingSize, FALSE, &adapter->TxRingVa, adapter->TxRingPa);
    FreeShared(adapter, adapter->TallyAllocSize, TRUE, &adapter->TallyVa, adapter->TallyPa);

    // Every shared block is gone before the DMA registration is withdrawn.
    if (adapter->DmaHandle != NULL) {
        NdisMDeregisterScatterGatherDma(adapter->DmaHandle);
        adapter->DmaHandle = NULL;
    }
    FreePool(&adapter->SgListArray);
    FreePool(&adapter->TcbArray);  // the staging records live in it too
    NdisFreeMemory(adapter, 0, 0);
}
