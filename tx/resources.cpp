// Allocation of the transmit resources and the shared pieces created with them.
#include "rx/rx.h"
#include "tx/tx.h"

namespace {

// Event-log details of transmit resources.
#define DETAIL_TX_TABLES 0x401
#define DETAIL_TX_SHARED_MEMORY 0x402
#define DETAIL_TX_SG_DMA 0x409

#define TALLY_BLOCK_SIZE 136  // room for a 64-byte dump at any 64-byte boundary inside
#define TALLY_ALIGNMENT 64
#define RX_BUFFER_ALLOC_SIZE 1608
#define RX_RING_UNIT 1600
#define MIN_RCB_LIMIT 128

#define MAX_ULONG 0xFFFFFFFFull

NDIS_STATUS Fail(Adapter* adapter, ULONG detail, NDIS_STATUS status) {
    NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, 1, detail);
    return status;
}

PVOID AllocateZeroedPool(Adapter* adapter, ULONG size) {
    PVOID p = NdisAllocateMemoryWithTagPriority(adapter->MiniportAdapterHandle, size, DRIVER_TAG, LowPoolPriority);
    if (p != NULL) {
        NdisZeroMemory(p, size);
    }
    return p;
}

void BuildStagingRecords(Adapter* adapter) {
    PUCHAR blockVa = (PUCHAR)adapter->StagingBlockVa;
    ULONG64 blockPa = (ULONG64)adapter->StagingBlockPa.QuadPart;
    for (LONG i = 0; i < adapter->TxCount; i++) {
        TxStagingBuffer* s = StagingAt(adapter, i);
        s->AllocSize = adapter->StagingAlignment + TX_STAGING_SIZE;
        s->Va = blockVa + (ULONG_PTR)TX_STAGING_SIZE * (ULONG)i;
        s->Pa = blockPa + (ULONG64)TX_STAGING_SIZE * (ULONG)i;
        s->AlignedVa = AlignUpVa(s->Va, TX_STAGING_ALIGNMENT);
        s->AlignedPa = AlignUpPa(s->Pa, TX_STAGING_ALIGNMENT);
        s->Length = TX_STAGING_SIZE;
        s->Mdl = NdisAllocateMdl(adapter->MiniportAdapterHandle, s->AlignedVa, TX_STAGING_SIZE);
        if (s->Mdl == NULL) {
            // Not a failure: this and the later records are simply never
            // staged into (see UsableStaging).
            return;
        }
        s->Next = adapter->StagingFreeList;
        adapter->StagingFreeList = s;
    }
}

void InitNblPoolParameters(NET_BUFFER_LIST_POOL_PARAMETERS* p) {
    InitNdisObject(p, sizeof(*p), NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1);
    p->ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
    p->fAllocateNetBuffer = TRUE;
    p->ContextSize = 0;
    p->PoolTag = DRIVER_TAG;
    p->DataSize = 0;
}

}  // namespace

NDIS_STATUS AllocateTxResources(Adapter* adapter) {
    NDIS_HANDLE handle = adapter->MiniportAdapterHandle;

    NDIS_SG_DMA_DESCRIPTION dma;
    InitNdisObject(&dma, sizeof(dma), NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1);
    dma.Flags = NDIS_SG_DMA_64_BIT_ADDRESS;
    dma.MaximumPhysicalMapping = TX_STAGING_SIZE;
    dma.ProcessSGListHandler = MiniportProcessSGList;
    dma.SharedMemAllocateCompleteHandler = MiniportAllocateSharedMemoryComplete;
    NDIS_STATUS status = NdisMRegisterScatterGatherDma(handle, &dma, &adapter->DmaHandle);
    if (status != NDIS_STATUS_SUCCESS) {
        // Whatever the call left there is no handle: teardown must not
        // deregister it.
        adapter->DmaHandle = NULL;
        return Fail(adapter, DETAIL_TX_SG_DMA, status);
    }
    SetAdapterFlags(adapter, fSgDmaRegistered);
    adapter->SgListSize = dma.ScatterGatherListSize;

    if (adapter->TxCount <= 0) {
        return Fail(adapter, DETAIL_TX_TABLES, NDIS_STATUS_RESOURCES);
    }
    ULONG64 count = (ULONG64)(ULONG)adapter->TxCount;

    ULONG64 tables = count * (sizeof(TxControlBlock) + sizeof(TxStagingBuffer));
    if (tables > MAX_ULONG) {
        return Fail(adapter, DETAIL_TX_TABLES, NDIS_STATUS_RESOURCES);
    }
    adapter->TcbArraySize = (ULONG)tables;
    adapter->TcbArray = AllocateZeroedPool(adapter, adapter->TcbArraySize);
    if (adapter->TcbArray == NULL) {
        return Fail(adapter, DETAIL_TX_TABLES, NDIS_STATUS_RESOURCES);
    }

    ULONG64 sgLists = count * adapter->SgListSize;
    if (sgLists > MAX_ULONG) {
        return Fail(adapter, DETAIL_TX_TABLES, NDIS_STATUS_RESOURCES);
    }
    adapter->SgListArray = AllocateZeroedPool(adapter, (ULONG)sgLists);
    if (adapter->SgListArray == NULL) {
        return Fail(adapter, DETAIL_TX_TABLES, NDIS_STATUS_RESOURCES);
    }

    adapter->StagingAlignment = TX_STAGING_ALIGNMENT;
    ULONG64 staging = count * (TX_STAGING_ALIGNMENT + TX_STAGING_SIZE);
    if (staging > MAX_ULONG) {
        return Fail(adapter, DETAIL_TX_SHARED_MEMORY, NDIS_STATUS_RESOURCES);
    }
    adapter->StagingBlockSize = (ULONG)staging;
    NdisMAllocateSharedMemory(handle, adapter->StagingBlockSize, TRUE, &adapter->StagingBlockVa,
                              &adapter->StagingBlockPa);
    if (adapter->StagingBlockVa == NULL) {
        return Fail(adapter, DETAIL_TX_SHARED_MEMORY, NDIS_STATUS_RESOURCES);
    }
    BuildStagingRecords(adapter);

    ULONG64 ring = count * (TX_DESCRIPTORS_PER_TCB * sizeof(HwDescriptor));
    if (ring > MAX_ULONG - kHwRingAlignment) {
        return Fail(adapter, DETAIL_TX_TABLES, NDIS_STATUS_RESOURCES);
    }
    adapter->TxRingSize = (ULONG)ring + kHwRingAlignment;
    adapter->TxDescriptorCount = adapter->TxCount * TX_DESCRIPTORS_PER_TCB;
    NdisMAllocateSharedMemory(handle, adapter->TxRingSize, FALSE, &adapter->TxRingVa, &adapter->TxRingPa);
    if (adapter->TxRingVa == NULL) {
        return Fail(adapter, DETAIL_TX_SHARED_MEMORY, NDIS_STATUS_RESOURCES);
    }
    NdisZeroMemory(adapter->TxRingVa, adapter->TxRingSize);

    adapter->TallyAllocSize = TALLY_BLOCK_SIZE;
    NdisMAllocateSharedMemory(handle, TALLY_BLOCK_SIZE, TRUE, &adapter->TallyVa, &adapter->TallyPa);
    if (adapter->TallyVa == NULL) {
        return Fail(adapter, DETAIL_TX_SHARED_MEMORY, NDIS_STATUS_RESOURCES);
    }
    NdisZeroMemory(adapter->TallyVa, TALLY_BLOCK_SIZE);
    adapter->Hw.TallyDumpVa = AlignUpVa(adapter->TallyVa, TALLY_ALIGNMENT);
    adapter->Hw.TallyDumpPa = AlignUpPa(adapter->TallyPa, TALLY_ALIGNMENT);

    ExInitializeNPagedLookasideList(&adapter->RcbLookaside, NULL, NULL, 0, sizeof(RxControlBlock), DRIVER_TAG, 0);
    SetAdapterFlags(adapter, fLookasideReady);

    adapter->RcbLimit = adapter->RxCount > MIN_RCB_LIMIT ? adapter->RxCount : MIN_RCB_LIMIT;
    adapter->RxBufferAllocSize = RX_BUFFER_ALLOC_SIZE;
    adapter->RxRingUnit = RX_RING_UNIT;

    NET_BUFFER_LIST_POOL_PARAMETERS pool;
    InitNblPoolParameters(&pool);
    adapter->NblPool = NdisAllocateNetBufferListPool(handle, &pool);
    if (adapter->NblPool == NULL) {
        return NDIS_STATUS_RESOURCES;
    }
    return NDIS_STATUS_SUCCESS;
}
