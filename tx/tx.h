// The transmit path: control blocks, staging buffers and the descriptor ring.
#pragma once

#include "ddk/ddk.h"
#include "driver/adapter.h"
#include "hw/hw.h"

// What a control block is doing; it changes only under TxLock. The states
// of a block taken for a frame come last, so that "in use" is one comparison.
enum class TcbState : UCHAR {
    kFree,
    // Released (abort) before its scatter/gather list arrived: the block stays
    // out of use until the list has come and been given back to NDIS.
    kLate,
    // Its scatter/gather list is being given back with TxLock dropped: NDIS
    // built it in the block's own buffer, so the block is not taken again
    // before that is done.
    kReleasing,
    // Taken for a frame whose scatter/gather list has not come yet.
    kAwaitingList,
    // The frame's descriptors are handed to the controller.
    kCommitted,
    // A delivered frame that is not sent (nothing to send, too long, not
    // copyable): it finishes in ring order like a sent one, but is not
    // counted as sent.
    kDropped,
};

// Flags of a control block, beside its state.
enum TcbFlag : UCHAR {
    // The frame was copied into the block's staging buffer and sent from there.
    kTcbStaged = 0x01,
    // The send path gave up waiting for this block's scatter/gather list (it
    // is delivered after NdisMAllocateNetBufferSGList returned): the list's
    // dispatch is suspended until it arrives.
    kTcbDispatchWaits = 0x02,
};

constexpr ULONG kTxDescriptorsPerTcb = 8;  // also the most pieces a frame is sent in
constexpr ULONG kTxStagingAlignment = 16;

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

// The staging records follow the control blocks in one allocation, so a
// block's size must keep every record aligned, whatever the count.
struct alignas(alignof(TxStagingBuffer)) TxControlBlock {
    TxControlBlock* Next;
    TxControlBlock* Prev;
    TcbState State;
    UCHAR Flags;  // TcbFlag bits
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
static_assert(sizeof(TxControlBlock) % alignof(TxStagingBuffer) == 0, "staging records stay aligned");

// Taken for a frame and not given back yet.
inline bool BlockInUse(const TxControlBlock* block) {
    return block->State >= TcbState::kAwaitingList;
}

// Back to free: nothing of a frame is left in the block's state or flags, so
// a free block's flags are always clear.
inline void FreeBlock(TxControlBlock* block) {
    block->State = TcbState::kFree;
    block->Flags = 0;
}

// Allocates every transmit resource and the tally area. Releases nothing on
// failure: FreeAdapter does.
NDIS_STATUS AllocateTxResources(Adapter* adapter);

// Lays out the ring and links the control blocks into a circle.
void InitTxRing(Adapter* adapter);

// The descriptor at the cursor, cleared (EOR kept); the cursor does not move.
// EOR is known from the position: only the last descriptor of the ring
// carries it, so the descriptor is not read back from device memory.
inline HwDescriptor* TakeDescriptor(Adapter* adapter) {
    HwDescriptor* taken = adapter->TxNextDescriptor;
    volatile HwDescriptor* d = taken;
    ULONG eor = taken == adapter->TxRingLast ? kDescEor : 0;
    d->Opts1 = eor;  // first: OWN goes, should the descriptor still carry it
    d->Opts2 = 0;
    d->AddrLow = 0;
    d->AddrHigh = 0;
    return taken;
}

// The descriptor after the given one, wrapping at the end of the ring.
// Inline: every frame steps through its descriptors several times.
inline HwDescriptor* NextDescriptor(Adapter* adapter, HwDescriptor* descriptor) {
    HwDescriptor* next = descriptor + 1;
    if (next >= adapter->TxRingBase + adapter->TxDescriptorCount) {
        next = adapter->TxRingBase;
    }
    return next;
}

// The staging record of a block, or NULL when the record cannot be staged
// into (its MDL could not be allocated at start-up).
TxStagingBuffer* UsableStaging(TxControlBlock* block);

inline TxControlBlock* TcbAt(Adapter* adapter, LONG index) {
    return (TxControlBlock*)adapter->TcbArray + index;
}
inline TxStagingBuffer* StagingAt(Adapter* adapter, LONG index) {
    return (TxStagingBuffer*)(TcbAt(adapter, adapter->TxCount)) + index;
}

// ---- Send path --------------------------------------------------------------------------

MINIPORT_SEND_NET_BUFFER_LISTS MiniportSendNetBufferLists;
MINIPORT_CANCEL_SEND MiniportCancelSend;

// Dispatches the list's remaining buffers. TxLock held at DISPATCH_LEVEL and
// TxCurrentNbl already set to the list. NDIS_STATUS_PENDING when every
// remaining buffer was handed over or failed (or the dispatch waits for a
// scatter/gather list delivered late), NDIS_STATUS_RESOURCES when it ran out
// of control blocks; never NDIS_STATUS_SUCCESS.
NDIS_STATUS SendNetBufferList(Adapter* adapter, PNET_BUFFER_LIST list, BOOLEAN fromQueue);

// Why sends cannot be started, from Flags alone; takes no lock.
NDIS_STATUS FailStatus(Adapter* adapter);

// ---- Scatter/gather and descriptors -------------------------------------------------------

// Copies the frame into the staging buffer (zero-filled to 60 bytes); the
// number of frame bytes copied, 0 when nothing could be copied.
ULONG CopyToStaging(PNET_BUFFER netBuffer, TxStagingBuffer* staging);

// ---- Completion, abort and cancel ---------------------------------------------------------

// Releases finished blocks in ring order, completes the lists they finish and
// restarts the wait queue. TxLock held at DISPATCH_LEVEL.
NDIS_STATUS CompleteTransmits(Adapter* adapter);

// Starts waiting lists while control blocks are free. TxLock held at
// DISPATCH_LEVEL.
NDIS_STATUS DrainWaitQueue(Adapter* adapter);

// Releases block TxHead; the list to complete, or NULL. TxLock held at
// DISPATCH_LEVEL.
PNET_BUFFER_LIST ReleaseTcb(Adapter* adapter, TxControlBlock* block);

// Fails every waiting list but one being dispatched; returns the FailStatus
// value. TxLock held, taken with the raising operation.
NDIS_STATUS FailWaitQueue(Adapter* adapter);

// Releases every block in flight and completes the lists that finishes with
// NDIS_STATUS_REQUEST_ABORTED. TxLock held, taken with the raising operation
// that returned `irql`; it is released to that IRQL around the completion
// (not to the lock's own field: each block's release drops the lock, and
// whoever takes it in that gap rewrites the field). A block whose
// scatter/gather list has not arrived yet stays kLate (and keeps its NetBuffer)
// until the list comes, and one whose list another processor is giving back
// stays kReleasing until that is done: a reset must leave both as they
// are.
void AbortInFlightSends(Adapter* adapter, KIRQL irql);

// Handlers registered with scatter/gather DMA.
MINIPORT_PROCESS_SG_LIST MiniportProcessSGList;

// ---- Pause ------------------------------------------------------------------------------------

// Whether the transmit side still owns a send of the stack: one in flight,
// waiting, being dispatched or failed by a send call under way, or held by a
// block whose scatter/gather list has not come back. TxLock held. A pause
// waits while it does.
bool TransmitSideOwnsSends(Adapter* adapter);

// The pause completes only once the transmit side owns no send. The transmit
// side calls this after every NdisMSendNetBufferListsComplete it makes, with
// no spin lock held, at PASSIVE_LEVEL or DISPATCH_LEVEL. It costs one read
// unless a pause waits for sends; then, if the transmit side is empty, it
// drops the pause's hold and, when that was the last reference, completes the
// pause. The periodic hang check calls it as well, so a missed call delays a
// pause by one check period at most.
void ReleasePauseSendHold(Adapter* adapter);
