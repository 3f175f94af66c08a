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

void QueueAtTail(Adapter* adapter, PNET_BUFFER_LIST list);
void QueueAtHead(Adapter* adapter, PNET_BUFFER_LIST list);
// Unlinks `list`, whose predecessor on the queue is `previous` (NULL for the head).
void Unqueue(Adapter* adapter, PNET_BUFFER_LIST previous, PNET_BUFFER_LIST list);

// Takes a waiting list off the queue for good: it records `status`, its
// buffers never dispatched are given up, and it is appended to `chain` when
// none of its buffers is in flight (else the last of them completes it).
struct CompletionChain {
    PNET_BUFFER_LIST Head;
    PNET_BUFFER_LIST Tail;
};
void AppendToChain(CompletionChain* chain, PNET_BUFFER_LIST list);
void GiveUpWaitingList(Adapter* adapter, PNET_BUFFER_LIST previous, PNET_BUFFER_LIST list, NDIS_STATUS status,
                       CompletionChain* chain);

// Every completion of sends to NDIS: no spin lock held. A pause waiting for
// the transmit side to empty learns of it here.
void CompleteSends(Adapter* adapter, PNET_BUFFER_LIST chain, ULONG flags);

// Completes a chain (if any) with TxLock dropped and re-taken at DISPATCH_LEVEL.
void CompleteChainAtDpc(Adapter* adapter, PNET_BUFFER_LIST chain);

// Ends the dispatch of TxCurrentNbl: drops the count the dispatch held and
// completes the list alone if that was the last (unlinking it from the head
// of the queue, where a suspended dispatch leaves it). TxLock held at
// DISPATCH_LEVEL.
void EndDispatch(Adapter* adapter, PNET_BUFFER_LIST list);

// Releases finished blocks from TxHead on and completes what they finish.
// TxLock held at DISPATCH_LEVEL.
void ReleaseFinishedBlocks(Adapter* adapter);
