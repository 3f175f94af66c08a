// The wait queue and completing lists to NDIS from inside the transmit path.
#include "tx/queue.h"

#include "driver/driver.h"

void QueueAtTail(Adapter* adapter, PNET_BUFFER_LIST list) {
    NET_BUFFER_LIST_NEXT_NBL(list) = NULL;
    if (adapter->TxWaitTail != NULL) {
        NET_BUFFER_LIST_NEXT_NBL(adapter->TxWaitTail) = list;
    } else {
        adapter->TxWaitHead = list;
    }
    adapter->TxWaitTail = list;
    adapter->TxWaitCount++;
}

void QueueAtHead(Adapter* adapter, PNET_BUFFER_LIST list) {
    NET_BUFFER_LIST_NEXT_NBL(list) = adapter->TxWaitHead;
    adapter->TxWaitHead = list;
    if (adapter->TxWaitTail == NULL) {
        adapter->TxWaitTail = list;
    }
    adapter->TxWaitCount++;
}

void Unqueue(Adapter* adapter, PNET_BUFFER_LIST previous, PNET_BUFFER_LIST list) {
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

void AppendToChain(CompletionChain* chain, PNET_BUFFER_LIST list) {
    NET_BUFFER_LIST_NEXT_NBL(list) = NULL;
    if (chain->Tail != NULL) {
        NET_BUFFER_LIST_NEXT_NBL(chain->Tail) = list;
    } else {
        chain->Head = list;
    }
    chain->Tail = list;
}

void GiveUpWaitingList(Adapter* adapter, PNET_BUFFER_LIST previous, PNET_BUFFER_LIST list, NDIS_STATUS status,
                       CompletionChain* chain) {
    Unqueue(adapter, previous, list);
    NET_BUFFER_LIST_STATUS(list) = status;
    PNET_BUFFER undispatched = NextToDispatch(list);
    SetNextToDispatch(list, NULL);
    if (DropOutstanding(list, CountBuffersFrom(undispatched))) {
        AppendToChain(chain, list);
    }
}

void CompleteSends(Adapter* adapter, PNET_BUFFER_LIST chain, ULONG flags) {
    NdisMSendNetBufferListsComplete(adapter->MiniportAdapterHandle, chain, flags);
    ReleasePauseSendHold(adapter);
}

void CompleteChainAtDpc(Adapter* adapter, PNET_BUFFER_LIST chain) {
    if (chain == NULL) {
        return;
    }
    KefReleaseSpinLockFromDpcLevel(&adapter->TxLock.SpinLock);
    CompleteSends(adapter, chain, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    KefAcquireSpinLockAtDpcLevel(&adapter->TxLock.SpinLock);
}

void EndDispatch(Adapter* adapter, PNET_BUFFER_LIST list) {
    adapter->TxCurrentNbl = NULL;
    if (!DropOutstanding(list, 1)) {
        return;
    }
    if (adapter->TxWaitHead == list) {
        Unqueue(adapter, NULL, list);
    }
    NET_BUFFER_LIST_NEXT_NBL(list) = NULL;
    CompleteChainAtDpc(adapter, list);
}
