// Giving up on sends: waiting lists failed (pause, reset) or cancelled,
// frames in flight aborted after a reset.
#include "tx/queue.h"

namespace {

ULONG CompleteFlagsAt(KIRQL irql) {
    return irql == DISPATCH_LEVEL ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0;
}

}  // namespace

NDIS_STATUS FailWaitQueue(Adapter* adapter) {
    NDIS_STATUS status = FailStatus(adapter);
    CompletionChain chain = {NULL, NULL};
    // A list being dispatched with TxLock dropped stays at the head; the
    // dispatch owns it.
    PNET_BUFFER_LIST kept = adapter->TxWaitHead;
    if (kept == NULL || kept != adapter->TxCurrentNbl) {
        kept = NULL;
    }
    for (;;) {
        PNET_BUFFER_LIST list = kept != NULL ? NET_BUFFER_LIST_NEXT_NBL(kept) : adapter->TxWaitHead;
        if (list == NULL) {
            break;
        }
        GiveUpWaitingList(adapter, kept, list, status, &chain);
    }
    CompleteChainAtDpc(adapter, chain.Head);
    return status;
}

void AbortInFlightSends(Adapter* adapter, KIRQL irql) {
    CompletionChain chain = {NULL, NULL};
    while (adapter->TxBusyCount > 0) {
        // Also a list that is not finished yet records the frame it lost, so
        // that its later frames cannot make it report success.
        NET_BUFFER_LIST_STATUS(adapter->TxHead->NetBufferList) = NDIS_STATUS_REQUEST_ABORTED;
        PNET_BUFFER_LIST list = ReleaseTcb(adapter, adapter->TxHead);
        if (list != NULL) {
            AppendToChain(&chain, list);
        }
    }
    if (chain.Head != NULL) {
        KfReleaseSpinLock(&adapter->TxLock.SpinLock, irql);
        // The caller may run at DISPATCH_LEVEL (a reset is); the flag follows.
        CompleteSends(adapter, chain.Head, CompleteFlagsAt(irql));
        (void)KfAcquireSpinLock(&adapter->TxLock.SpinLock);
    }
}

void NTAPI MiniportCancelSend(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId) {
    Adapter* adapter = (Adapter*)MiniportAdapterContext;
    CompletionChain chain = {NULL, NULL};
    KIRQL irql = KfAcquireSpinLock(&adapter->TxLock.SpinLock);
    PNET_BUFFER_LIST previous = NULL;
    for (PNET_BUFFER_LIST list = adapter->TxWaitHead, next; list != NULL; list = next) {
        next = NET_BUFFER_LIST_NEXT_NBL(list);
        if (NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(list) == CancelId && list != adapter->TxCurrentNbl) {
            GiveUpWaitingList(adapter, previous, list, NDIS_STATUS_REQUEST_ABORTED, &chain);
        } else {
            previous = list;
        }
    }
    KfReleaseSpinLock(&adapter->TxLock.SpinLock, irql);
    if (chain.Head != NULL) {
        CompleteSends(adapter, chain.Head, CompleteFlagsAt(irql));
    }
}
