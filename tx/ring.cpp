// The transmit descriptor ring and the circle of control blocks.
#include "tx/tx.h"

// Puts the ring and the control blocks into their idle starting layout, pairing each block by
// index with a staging record and a list buffer. AllocateTxResources must have succeeded first,
// since the tables, sizes and ring memory come from there.
void InitTxRing(Adapter* adapter) {
    adapter->TxRingBase = (HwDescriptor*)AlignUpVa(adapter->TxRingVa, kHwRingAlignment);
    adapter->Hw.TxRingBasePa = AlignUpPa(adapter->TxRingPa, kHwRingAlignment);
    NdisZeroMemory(adapter->TxRingVa, adapter->TxRingSize);

    LONG last = adapter->TxCount - 1;
    for (LONG i = 0; i <= last; i++) {
        TxControlBlock* block = TcbAt(adapter, i);
        block->Staging = StagingAt(adapter, i);
        block->SgListBuffer = (PUCHAR)adapter->SgListArray + (ULONG_PTR)adapter->SgListSize * (ULONG)i;
        // A single block links to itself both ways.
        block->Next = TcbAt(adapter, i == last ? 0 : i + 1);
        block->Prev = TcbAt(adapter, i == 0 ? last : i - 1);
    }
    adapter->TxRingLast = adapter->TxRingBase + adapter->TxDescriptorCount - 1;
    // Set after the zeroing above, which would erase it.
    adapter->TxRingLast->Opts1 = kDescEor;

    adapter->TxHead = adapter->TxTail = TcbAt(adapter, 0);
    adapter->TxNextDescriptor = adapter->TxRingBase;
}

TxStagingBuffer* UsableStaging(TxControlBlock* block) {
    TxStagingBuffer* staging = block->Staging;
    return (staging != NULL && staging->Mdl != NULL) ? staging : NULL;
}
