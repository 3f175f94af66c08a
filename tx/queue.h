// Inside the transmit path only: the bookkeeping a list carries while the
// driver owns it, the wait queue, and completing to NDIS with TxLock dropped.
#pragma once

#include "tx/tx.h"

// MiniportReserved[0]: the next buffer to dispatch while the list waits.
inline PNET_BUFFER NextToDispatch(PNET_BUFFER_LIST list) {
    return (PNET_BUFFER)NET_BUFFER_LIST_MINIPORT_RESERVED(list)[0];
}
inline void SetNextToDispatch(PNET_BUFFER_LIST list, PNET_BUFFER buffer) {
    NET_BUFFER_LIST_MINIPORT_RESERVED(list)[0] = buffer;
}

// MiniportReserved[1]: the list's buffers not yet finished, plus one while
// the list is being dispatched (so it cannot complete under the dispatch).
inline LONG Outstanding(PNET_BUFFER_LIST list) {
    return (LONG)(LONG_PTR)NET_BUFFER_LIST_MINIPORT_RESERVED(list)[1];
}
inline void SetOutstanding(PNET_BUFFER_LIST list, LONG count) {
    NET_BUFFER_LIST_MINIPORT_RESERVED(list)[1] = (PVOID)(LONG_PTR)count;
}
// Subtracts n; true when nothing of the list is outstanding any more.
inline bool DropOutstanding(PNET_BUFFER_LIST list, LONG n) {
    SetOutstanding(list, Outstanding(list) - n);
    return Outstanding(list) == 0;
}

inline LONG CountBuffersFrom(PNET_BUFFER buffer) {
    LONG n = 0;
    for (; buffer != NULL; buffer = NET_BUFFER_NEXT_NB(buffer)) {
        n++;
    }
    return n;
}

// A failure recorded in a list stays: the first one wins, and completion
// never turns it back into success.
inline void RecordFailure(PNET_BUFFER_LIST list, NDIS_STATUS status) {
    if (NET_BUFFER_LIST_STATUS(list) == NDIS_STATUS_SUCCESS) {
        NET_BUFFER_LIST_STATUS(list) = status;
    }
}

// ---- The wait queue (TxLock) --------------------------------------------------------------

inline void QueueAtTail(Adapter* adapter, PNET_BUFFER_LIST list) {
    NET_BUFFER_LIST_NEXT_NBL(list) = NULL;
    if (adapter->TxWaitTail != NULL) {
        NET_BUFFER_LIST_NEXT_NBL(adapter->TxWaitTail) = list;
    } else {
        adapter->TxWaitHead = list;
    }
    adapter->TxWaitTail = list;
    adapter->TxWaitCount++;
}

inline void QueueAtHead(Adapter* adapter, PNET_BUFFER_LIST list) {
    NET_BUFFER_LIST_NEXT_NBL(list) = adapter->TxWaitHead;
    adapter->TxWaitHead = list;
    if (adapter->TxWaitTail == NULL) {
        adapter->TxWaitTail = list;
    }
    adapter->TxWaitCount++;
}

// Unlinks `list`, whose predecessor on the queue is `previous` (NULL for the head).
inline void Unqueue(Adapter* adapter, PNET_BUFFER_LIST previous, PNET_BUFFER_LIST list) {
    PNET_BUFFER_LIST next = NET_BUFFER_LIST_NEXT_NBL(list);
    if (previous != NULL) {
        NET_BUFFER_LIST_NEXT_NBL(previous) = next;
    } else {
        adapter->TxWaitHead = next;
    }
    if (adapter->TxWaitTail == list) {
        adapter->TxWaitTail = previous;
    }
    adapter->TxWaitCount--;
    NET_BUFFER_LIST_NEXT_NBL(list) = NULL;
}

// Takes a waiting list off the queue for good: it records `status`, its
// buffers never dispatched are given up, and it is appended to `chain` when
// none of its buffers is in flight (else the last of them completes it).
struct CompletionChain {
    PNET_BUFFER_LIST Head;
    PNET_BUFFER_LIST Tail;
};
inline void AppendToChain(CompletionChain* chain, PNET_BUFFER_LIST list) {
    NET_BUFFER_LIST_NEXT_NBL(list) = NULL;
    if (chain->Tail != NULL) {
        NET_BUFFER_LIST_NEXT_NBL(chain->Tail) = list;
    } else {
        chain->Head = list;
    }
    chain->Tail = list;
}
void GiveUpWaitingList(Adapter* adapter, PNET_BUFFER_LIST previous, PNET_BUFFER_LIST list, NDIS_STATUS status,
                       CompletionChain* chain);

// Every completion of sends to NDIS: no spin lock held. A pause waiting for
// the transmit side to empty learns of it here.
void CompleteSends(Adapter* adapter, PNET_BUFFER_LIST chain, ULONG flags);

// Completes a chain (if any) with TxLock dropped and re-taken at DISPATCH_LEVEL.
void CompleteChainAtDpc(Adapter* adapter, PNET_BUFFER_LIST chain);

// Completes a list whose dispatch ended with nothing of it outstanding,
// unlinking it from the head of the queue, where a suspended dispatch leaves
// it. TxLock held at DISPATCH_LEVEL.
void CompleteDispatchedList(Adapter* adapter, PNET_BUFFER_LIST list);

// Ends the dispatch of TxCurrentNbl: drops the count the dispatch held and
// completes the list alone if that was the last. TxLock held at
// DISPATCH_LEVEL.
inline void EndDispatch(Adapter* adapter, PNET_BUFFER_LIST list) {
    adapter->TxCurrentNbl = NULL;
    if (DropOutstanding(list, 1)) {
        CompleteDispatchedList(adapter, list);
    }
}

// Tells the controller to poll the ring if descriptors were handed to it
// since it was last told. A dispatch hands over all the frames it can and
// then polls once: the controller walks on while it finds descriptors it
// owns, so one poll after the last of them starts them all. TxLock held.
inline void KickTransmitter(Adapter* adapter) {
    if (adapter->TxKickOwed) {
        adapter->TxKickOwed = 0;
        HwCommand(&adapter->Hw, HwCmdTxStart);
    }
}

// Releases finished blocks from TxHead on and completes what they finish.
// TxLock held at DISPATCH_LEVEL.
void ReleaseFinishedBlocks(Adapter* adapter);
