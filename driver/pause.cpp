// Pause and restart of the data path. A pause completes once the stack holds
// none of the adapter's receive lists and the adapter owns none of the
// stack's sends; whichever path gives back the last of them completes it.
// Waiting for the sends already on the ring (rather than completing the
// pause while the transmitter still owns them) is what NDIS requires of a
// pause: every send the miniport was given is completed before it ends.
#include "driver/driver.h"
#include "rx/rx.h"
#include "tx/tx.h"

NDIS_STATUS NTAPI MiniportPause(NDIS_HANDLE MiniportAdapterContext, PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters) {
    (void)PauseParameters;
    Adapter* adapter = (Adapter*)MiniportAdapterContext;

    // From here on no receive pass starts work and no send is accepted: the
    // send path tests the state again under TxLock, so a send that saw
    // kRunning just before this either is on the transmit side by the time
    // the wait queue is failed below or completes as paused.
    KIRQL irql = AcquireLock(&adapter->RxLock);
    adapter->RunState = kPausing;
    ReleaseLock(&adapter->RxLock, irql);
    // Before the send calls under way are counted below: a call either is
    // counted or reads kPausing (it counts itself before it reads the state).
    KeMemoryBarrier();

    // Sends already on the ring cannot be called back: the pause waits for
    // them (and for a list being dispatched right now) through one reference
    // of its own, given back by ReleasePauseSendHold (tx/). The hold is decided
    // under TxLock, the lock under which the transmit side empties, so no
    // completion can slip between the test and the hold.
    irql = AcquireLock(&adapter->TxLock);
    (void)FailWaitQueue(adapter);
    if (TransmitSideOwnsSends(adapter)) {
        __atomic_store_n(&adapter->PauseWaitsForSends, 1, __ATOMIC_RELEASE);
        AcquireLockAtDpc(&adapter->RxLock);
        adapter->RxActivityRefs++;
        ReleaseLockFromDpc(&adapter->RxLock);
    }
    ReleaseLock(&adapter->TxLock, irql);

    // The reference Running held. A pause that does not complete here is
    // completed by whoever drops the last reference: a receive pass, a
    // receive return or the transmit side.
    irql = AcquireLock(&adapter->RxLock);
    bool done = DropActivityReference(adapter);
    ReleaseLock(&adapter->RxLock, irql);
    return done ? NDIS_STATUS_SUCCESS : NDIS_STATUS_PENDING;
}

NDIS_STATUS NTAPI MiniportRestart(NDIS_HANDLE MiniportAdapterContext,
                                  PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters) {
    (void)RestartParameters;
    Adapter* adapter = (Adapter*)MiniportAdapterContext;
    // Nothing is re-armed or kicked: frames that arrived while paused are
    // picked up by the next interrupt's receive pass.
    KIRQL irql = AcquireLock(&adapter->RxLock);
    adapter->RxActivityRefs++;
    adapter->RunState = kRunning;
    ReleaseLock(&adapter->RxLock, irql);
    return NDIS_STATUS_SUCCESS;
}
