// The transmit path: control blocks, staging buffers and the descriptor ring.
#pragma once

#include "ddk/ddk.h"
#include "driver/adapter.h"
#include "hw/hw.h"

// Flags of a control block.
#define TcbInUse 0x00000001u
#define TcbStaged 0x00000002u
#define TcbSgPending 0x10000000u

#define TX_DESCRIPTORS_PER_TCB 8  // also the most pieces a frame is sent in
#define TX_STAGING_SIZE 1600      // a staging buffer; also the largest frame mapped
#define TX_STAGING_ALIGNMENT 16

struct TxStagingBuffer {
    TxStagingBuffer* Next;  // link in StagingFreeList
    PMDL Mdl;               // NULL when none could be allocated: the record is then never staged into
    ULONG AllocSize;
    PVOID Va;
    ULONG64 Pa;
    PVOID AlignedVa;
    ULONG64 AlignedPa;
    ULONG Length;
};

struct TxControlBlock {
    TxControlBlock* Next;
    TxControlBlock* Prev;
    ULONG Flags;
    ULONG HangTicks;
    PNET_BUFFER NetBuffer;
    PNET_BUFFER_LIST NetBufferList;
    TxStagingBuffer* Staging;
    Adapter* OwnerAdapter;
    PVOID SgListBuffer;
    PSCATTER_GATHER_LIST SgList;
    ULONG DescriptorCount;
    HwDescriptor* FirstDescriptor;
    HwDescriptor* LastDescriptor;
};

// Allocates every transmit resource, the tally area, the receive-control-block
// lookaside list and the receive frame-list pool. Releases nothing on failure:
// FreeAdapter does.
NDIS_STATUS AllocateTxResources(Adapter* adapter);

// Lays out the ring and links the control blocks into a circle.
void InitTxRing(Adapter* adapter);

// The descriptor at the cursor, cleared (EOR kept); the cursor does not move.
HwDescriptor* TakeDescriptor(Adapter* adapter);

// The descriptor after the given one, wrapping at the end of the ring.
HwDescriptor* NextDescriptor(Adapter* adapter, HwDescriptor* descriptor);

// The staging record of a block, or NULL when the record cannot be staged
// into (its MDL could not be allocated at start-up).
TxStagingBuffer* UsableStaging(TxControlBlock* block);

inline TxControlBlock* TcbAt(Adapter* adapter, LONG index) {
    return (TxControlBlock*)adapter->TcbArray + index;
}
inline TxStagingBuffer* StagingAt(Adapter* adapter, LONG index) {
    return (TxStagingBuffer*)(TcbAt(adapter, adapter->TxCount)) + index;
}

// Handlers registered with scatter/gather DMA.
MINIPORT_PROCESS_SG_LIST MiniportProcessSGList;
