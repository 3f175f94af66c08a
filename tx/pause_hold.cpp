// The transmit side's part in a pause: whether it still owns any send, and
// giving back the pause's hold once it owns none.
#include "rx/rx.h"
#include "tx/tx.h"

bool TransmitSideOwnsSends(Adapter* adapter) {
    if (adapter->TxBusyCount > 0 || adapter->TxWaitHead != NULL || adapter->TxCurrentNbl != NULL ||
        __atomic_load_n(&adapter->SendCallsInProgress, __ATOMIC_SEQ_CST) != 0) {
        return true;
    }
    // A block an abort released before its scatter/gather list came still
    // holds a frame of a list that is not completed yet.
    for (LONG i = 0; i < adapter->TxCount; i++) {
        if (TcbAt(adapter, i)->State == TcbState::kLate) {
            return true;
        }
    }
    return false;
}

void ReleasePauseSendHold(Adapter* adapter) {
    if (__atomic_load_n(&adapter->PauseWaitsForSends, __ATOMIC_ACQUIRE) == 0) {
        return;
    }
    bool complete = false;
    KIRQL irql = AcquireLock(&adapter->TxLock);
    if (adapter->PauseWaitsForSends != 0 && !TransmitSideOwnsSends(adapter)) {
        __atomic_store_n(&adapter->PauseWaitsForSends, 0, __ATOMIC_RELEASE);
        AcquireLockAtDpc(&adapter->RxLock);
        complete = DropActivityReference(adapter);
        ReleaseLockFromDpc(&adapter->RxLock);
    }
    ReleaseLock(&adapter->TxLock, irql);
    if (complete) {
        NdisMPauseComplete(adapter->MiniportAdapterHandle);
    }
}
