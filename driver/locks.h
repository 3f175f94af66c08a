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
