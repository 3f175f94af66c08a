// The receive path: control blocks, the descriptor ring and its slot table.
#pragma once

#include "ddk/ddk.h"
#include "driver/adapter.h"
#include "hw/hw.h"

// Flags of a receive control block.
enum RcbFlag : ULONG {
    kRcbIndicated = 0x01u,
    kRcbAllocPending = 0x02u,
    kRcbOnRing = 0x04u,
    kRcbLowResources = 0x08u,
    kRcbFromBlock = 0x10u,
};

// A descriptor lends the controller kFrameBufferBytes from an address aligned so.
constexpr ULONG kRxBufferAlignment = 8;

struct RxControlBlock {
    LIST_ENTRY Link;  // in RxList or RxIndicatedList
    PNET_BUFFER_LIST NetBufferList;
    PMDL Mdl;
    PVOID DataVa;
    ULONG64 DataPa;
    PVOID AllocVa;  // own shared memory (pool growth only); NULL for block members
    ULONG64 AllocPa;
    ULONG Flags;
    HwDescriptor* Descriptor;
};

// RxLock held. One store, because the deferred procedure's re-arm reads the
// count without RxLock.
inline void AddIndicatedCount(Adapter* adapter, LONG delta) {
    __atomic_store_n(&adapter->RxIndicatedCount, adapter->RxIndicatedCount + delta, __ATOMIC_RELAXED);
}

inline RxControlBlock* RcbFromLink(PLIST_ENTRY link) {
    return CONTAINING_RECORD(link, RxControlBlock, Link);
}

// The receive-control-block lookaside list, the pool's limit and sizes and
// the frame-list pool; before AllocateRxResources. Releases nothing on
// failure: FreeAdapter does.
NDIS_STATUS AllocateRxPools(Adapter* adapter);

// Allocates the ring, the initial buffer block and its control blocks and
// arms every descriptor that got one. Releases nothing on failure.
NDIS_STATUS AllocateRxResources(Adapter* adapter);

// Gives a control block (DataVa/DataPa set) its MDL and frame list. Returns 0,
// or the event-log detail of what could not be allocated.
ULONG PrepareRcb(Adapter* adapter, RxControlBlock* rcb);

// Releases a control block that is on no list, and its own buffer if any.
void FreeRcb(Adapter* adapter, RxControlBlock* rcb);

// Arms the control block in the first free slot from the hint. A full ring
// changes nothing and reports STATUS_UNSUCCESSFUL: the control block is then
// not on the ring and stays the caller's.
[[nodiscard]] NTSTATUS PutRcbOnRing(Adapter* adapter, RxControlBlock* rcb);

NTSTATUS AssignRxSlot(Adapter* adapter, RxControlBlock* rcb);
void FillRxDescriptor(HwDescriptor* descriptor, RxControlBlock* rcb);
void AdvanceRxIndex(Adapter* adapter);

// Re-arms every control block of RxList from descriptor 0 after a chip reset
// and takes every buffer away from the descriptors left empty.
void ResetRxRing(Adapter* adapter);

inline LONG NextRxSlot(const Adapter* adapter, LONG slot) {
    return slot + 1 < adapter->RxRingEntries ? slot + 1 : 0;
}

// ---- Receive processing and indication ---------------------------------------------------

// Harvests the completed descriptors in ring order and indicates their frames
// in batches. Entered and left with RxLock held at DISPATCH_LEVEL; the lock is
// released only around calls into NDIS.
void ProcessReceives(Adapter* adapter);

// Turns a stopped receiver back on, draining completed descriptors first.
// RxLock held at DISPATCH_LEVEL. NDIS_STATUS_HARD_ERRORS above D0.
NDIS_STATUS RestartReceiver(Adapter* adapter);

// ---- Return and pool growth ----------------------------------------------------------------

MINIPORT_RETURN_NET_BUFFER_LISTS MiniportReturnNetBufferLists;
MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE MiniportAllocateSharedMemoryComplete;

// One tick of the pool's surplus age, from the hang check (every 2 seconds).
// Takes RxLock itself; callable at PASSIVE_LEVEL or DISPATCH_LEVEL.
void TickRxSurplusAge(Adapter* adapter);

// ---- Shared by the receive path's own files -------------------------------------------------

// Puts a control block back on the ring. Growth is bounded by the ring's
// slots, so a refusal cannot happen; should it, the block is freed rather
// than left on no list. RxLock held.
void RearmRcb(Adapter* adapter, RxControlBlock* rcb);

// Gives back one RxActivityRefs reference; RxLock held. True when it was the
// last one of a pause: the caller completes the pause once it holds no lock.
bool DropActivityReference(Adapter* adapter);

// Finishes a pending pause once the last activity reference has gone.
// RxLock held at DISPATCH_LEVEL; released around the completion.
void CompletePauseIfIdle(Adapter* adapter);
