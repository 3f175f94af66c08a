// The adapter's spin locks as the lifecycle handlers take them. The first
// lock is taken with the raising operation and the IRQL to return to is kept
// by the holder: the lock's own field is overwritten by whoever takes the
// lock while this holder has dropped it around a call into NDIS. The field is
// still written, for the routines that release to it on their caller's
// behalf (AbortInFlightSends). A lock taken while another is held, or at
// DISPATCH_LEVEL, uses the at-DPC operations.
#pragma once

#include "ddk/ddk.h"

inline KIRQL TakeLock(NDIS_SPIN_LOCK* lock) {
    KIRQL irql = KfAcquireSpinLock(&lock->SpinLock);
    lock->OldIrql = irql;
    return irql;
}
inline void DropLock(NDIS_SPIN_LOCK* lock, KIRQL irql) {
    KfReleaseSpinLock(&lock->SpinLock, irql);
}
inline void TakeLockAtDpc(NDIS_SPIN_LOCK* lock) {
    KefAcquireSpinLockAtDpcLevel(&lock->SpinLock);
}
inline void DropLockAtDpc(NDIS_SPIN_LOCK* lock) {
    KefReleaseSpinLockFromDpcLevel(&lock->SpinLock);
}
