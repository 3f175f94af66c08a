// The adapter's spin locks as the handlers take them. The first lock is taken
// with the raising operation, which stores the IRQL to return to in the
// lock's own field and also returns it. The release always goes to the
// returned value: a holder may drop the lock around a call into NDIS, and
// whoever takes it meanwhile overwrites the field. A lock taken while another
// is held, or at DISPATCH_LEVEL, uses the at-DPC operations.
#pragma once

#include "ddk/ddk.h"

inline KIRQL AcquireLock(NDIS_SPIN_LOCK* lock) {
    KIRQL irql = KfAcquireSpinLock(&lock->SpinLock);
    lock->OldIrql = irql;
    return irql;
}
inline void ReleaseLock(NDIS_SPIN_LOCK* lock, KIRQL irql) {
    KfReleaseSpinLock(&lock->SpinLock, irql);
}
inline void AcquireLockAtDpc(NDIS_SPIN_LOCK* lock) {
    KefAcquireSpinLockAtDpcLevel(&lock->SpinLock);
}
inline void ReleaseLockFromDpc(NDIS_SPIN_LOCK* lock) {
    KefReleaseSpinLockFromDpcLevel(&lock->SpinLock);
}

// A lock taken by a handler that may run at PASSIVE_LEVEL or DISPATCH_LEVEL,
// in the mode the caller's IRQL allows. The IRQL to return to is kept here,
// in the holder's own record, not in the lock's field (see above). Taken and
// dropped explicitly, as every other lock is: a holder that drops the lock
// around a call into NDIS says so where it does.
struct LockHold {
    NDIS_SPIN_LOCK* Lock;
    bool AtDispatch;
    KIRQL Irql;
};

inline LockHold TakeLock(NDIS_SPIN_LOCK* lock, bool atDispatch) {
    LockHold hold = {lock, atDispatch, DISPATCH_LEVEL};
    if (atDispatch) {
        AcquireLockAtDpc(lock);
    } else {
        hold.Irql = KfAcquireSpinLock(&lock->SpinLock);
    }
    return hold;
}

inline void DropLock(const LockHold& hold) {
    if (hold.AtDispatch) {
        ReleaseLockFromDpc(hold.Lock);
    } else {
        ReleaseLock(hold.Lock, hold.Irql);
    }
}
