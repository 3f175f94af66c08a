// Allocation of the transmit resources and the shared pieces created with them.
#include "rx/rx.h"
#include "tx/tx.h"

namespace {

// Event-log details of transmit resources.
constexpr ULONG kDetailTxTables = 0x401;
constexpr ULONG kDetailTxSharedMemory = 0x402;
constexpr ULONG kDetailTxSgDma = 0x409;

// Rounding up to 64 skips at most 63 bytes, and 63 + 64 = 127 still fits in 136.
constexpr ULONG kTallyBlockBytes = 136;  // room for a 64-byte dump at any 64-byte boundary inside
constexpr ULONG kTallyAlignment = 64;

// Logs one detail value and hands the status back unchanged, so a caller can log and return in one
// statement. It releases nothing.
NDIS_STATUS Fail(Adapter* adapter, ULONG detail, NDIS_STATUS status) {
    NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, 1, detail);
    return status;
}

// Returns NULL without logging, which is left to the caller. The zeroing matters: a zeroed control
// block has state kFree and no flags, and a zeroed staging record has a NULL Mdl, so it is
// unusable until it is built.
PVOID AllocateZeroedPool(Adapter* adapter, ULONG size) {
    PVOID p = NdisAllocateMemoryWithTagPriority(adapter->MiniportAdapterHandle, size, kDriverTag, LowPoolPriority);
    if (p != NULL) {
        NdisZeroMemory(p, size);
    }
    return p;
}

// Cuts the one shared block into a slice per record, with the virtual and physical addresses
// advancing by the same stride. The block, its two addresses and StagingAlignment must be set
// beforehand, and the record table must be zeroed.
void BuildStagingRecords(Adapter* adapter) {
    PUCHAR blockVa = (PUCHAR)adapter->StagingBlockVa;
    ULONG64 blockPa = (ULONG64)adapter->StagingBlockPa.QuadPart;
    for (LONG i = 0; i < adapter->TxCount; i++) {
        TxStagingBuffer* s = StagingAt(adapter, i);
        s->AllocSize = adapter->StagingAlignment + kFrameBufferBytes;
        s->Va = blockVa + (ULONG_PTR)kFrameBufferBytes * (ULONG)i;
        s->Pa = blockPa + (ULONG64)kFrameBufferBytes * (ULONG)i;
        s->AlignedVa = AlignUpVa(s->Va, kTxStagingAlignment);
        s->AlignedPa = AlignUpPa(s->Pa, kTxStagingAlignment);
        s->Length = kFrameBufferBytes;
        s->Mdl = NdisAllocateMdl(adapter->MiniportAdapterHandle, s->AlignedVa, kFrameBufferBytes);
        if (s->Mdl == NULL) {
            // Not a failure: this and the later records are simply never
            // staged into (see UsableStaging).
            return;
        }
        // Reached only with an MDL in hand, so the free list holds usable records alone. Pushing
        // at the front reverses the order: three records end up as 2, 1, 0.
        s->Next = adapter->StagingFreeList;
        adapter->StagingFreeList = s;
    }
}

}  // namespace

// Each result is stored in the adapter before the next step can fail, so teardown finds whatever
// was obtained. Sizes are computed in 64 bits and checked before they are narrowed to ULONG.
NDIS_STATUS AllocateTxResources(Adapter* adapter) {
    NDIS_HANDLE handle = adapter->MiniportAdapterHandle;

    NDIS_SG_DMA_DESCRIPTION dma;
    InitNdisObject(&dma, sizeof(dma), NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1);
    dma.Flags = NDIS_SG_DMA_64_BIT_ADDRESS;
    dma.MaximumPhysicalMapping = kFrameBufferBytes;
    dma.ProcessSGListHandler = MiniportProcessSGList;
    dma.SharedMemAllocateCompleteHandler = MiniportAllocateSharedMemoryComplete;
    NDIS_STATUS status = NdisMRegisterScatterGatherDma(handle, &dma, &adapter->DmaHandle);
    if (status != NDIS_STATUS_SUCCESS) {
        // Whatever the call left there is no handle: teardown must not
        // deregister it.
        adapter->DmaHandle = NULL;
        return Fail(adapter, kDetailTxSgDma, status);
    }
    SetAdapterFlags(adapter, kSgDmaRegistered);
    // NDIS fills this size in during registration, so the list buffers below cannot be sized any
    // earlier.
    adapter->SgListSize = dma.ScatterGatherListSize;

    // TxCount is signed: without this test, -1 would turn into a count of 4294967295 in the cast
    // below.
    if (adapter->TxCount <= 0) {
        return Fail(adapter, kDetailTxTables, NDIS_STATUS_RESOURCES);
    }
    ULONG64 count = (ULONG64)(ULONG)adapter->TxCount;

    // One allocation holds both tables, control blocks first, because StagingAt finds the records
    // just past the last block.
    ULONG64 tables = count * (sizeof(TxControlBlock) + sizeof(TxStagingBuffer));
    if (tables > kMaxUlong) {
        return Fail(adapter, kDetailTxTables, NDIS_STATUS_RESOURCES);
    }
    adapter->TcbArraySize = (ULONG)tables;
    adapter->TcbArray = AllocateZeroedPool(adapter, adapter->TcbArraySize);
    if (adapter->TcbArray == NULL) {
        return Fail(adapter, kDetailTxTables, NDIS_STATUS_RESOURCES);
    }

    ULONG64 sgLists = count * adapter->SgListSize;
    if (sgLists > kMaxUlong) {
        return Fail(adapter, kDetailTxTables, NDIS_STATUS_RESOURCES);
    }
    adapter->SgListArray = AllocateZeroedPool(adapter, (ULONG)sgLists);
    if (adapter->SgListArray == NULL) {
        return Fail(adapter, kDetailTxTables, NDIS_STATUS_RESOURCES);
    }

    adapter->StagingAlignment = kTxStagingAlignment;
    ULONG64 staging = count * (kTxStagingAlignment + kFrameBufferBytes);
    if (staging > kMaxUlong) {
        return Fail(adapter, kDetailTxSharedMemory, NDIS_STATUS_RESOURCES);
    }
    adapter->StagingBlockSize = (ULONG)staging;
    NdisMAllocateSharedMemory(handle, adapter->StagingBlockSize, TRUE, &adapter->StagingBlockVa,
                              &adapter->StagingBlockPa);
    if (adapter->StagingBlockVa == NULL) {
        return Fail(adapter, kDetailTxSharedMemory, NDIS_STATUS_RESOURCES);
    }
    BuildStagingRecords(adapter);

    ULONG64 ring = count * (kTxDescriptorsPerTcb * sizeof(HwDescriptor));
    // The alignment is subtracted from the limit so that adding it to the size below cannot wrap.
    // Those extra bytes let InitTxRing round the base up and still fit every descriptor.
    if (ring > kMaxUlong - kHwRingAlignment) {
        return Fail(adapter, kDetailTxTables, NDIS_STATUS_RESOURCES);
    }
    adapter->TxRingSize = (ULONG)ring + kHwRingAlignment;
    adapter->TxDescriptorCount = adapter->TxCount * kTxDescriptorsPerTcb;
    NdisMAllocateSharedMemory(handle, adapter->TxRingSize, FALSE, &adapter->TxRingVa, &adapter->TxRingPa);
    if (adapter->TxRingVa == NULL) {
        return Fail(adapter, kDetailTxSharedMemory, NDIS_STATUS_RESOURCES);
    }
    NdisZeroMemory(adapter->TxRingVa, adapter->TxRingSize);

    adapter->TallyAllocSize = kTallyBlockBytes;
    NdisMAllocateSharedMemory(handle, kTallyBlockBytes, TRUE, &adapter->TallyVa, &adapter->TallyPa);
    if (adapter->TallyVa == NULL) {
        return Fail(adapter, kDetailTxSharedMemory, NDIS_STATUS_RESOURCES);
    }
    NdisZeroMemory(adapter->TallyVa, kTallyBlockBytes);
    // A mapping keeps the offset within a page, so both roundings skip the same number of bytes
    // and the two addresses name the same place.
    adapter->Hw.TallyDumpVa = AlignUpVa(adapter->TallyVa, kTallyAlignment);
    adapter->Hw.TallyDumpPa = AlignUpPa(adapter->TallyPa, kTallyAlignment);

    return NDIS_STATUS_SUCCESS;
}
