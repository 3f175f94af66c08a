// The wait queue and completing lists to NDIS from inside the transmit path.
#include "tx/queue.h"

// Takes lists away from the driver: giving up a waiting list only gathers it on the caller's
// chain, while the completing functions drop TxLock around the NDIS call and take it again. Queue
// state read before such a call may therefore be stale after it.
void GiveUpWaitingList(Adapter* adapter, PNET_BUFFER_LIST previous, PNET_BUFFER_LIST list, NDIS_STATUS status,
                       CompletionChain* chain) {
    Unqueue(adapter, previous, list);
    NET_BUFFER_LIST_STATUS(list) = status;
    PNET_BUFFER undispatched = NextToDispatch(list);
    SetNextToDispatch(list, NULL);
    // With three buffers outstanding and two never dispatched, one is still in flight and the list
    // stays off the chain.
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
    ReleaseLockFromDpc(&adapter->TxLock);
    CompleteSends(adapter, chain, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    AcquireLockAtDpc(&adapter->TxLock);
}

void CompleteDispatchedList(Adapter* adapter, PNET_BUFFER_LIST list) {
    if (adapter->TxWaitHead == list) {
        Unqueue(adapter, NULL, list);
    }
    NET_BUFFER_LIST_NEXT_NBL(list) = NULL;
    CompleteChainAtDpc(adapter, list);
}
