// The adapter's spin locks as the lifecycle handlers take them: the first
// lock with the raising operation, keeping the IRQL to return to in the lock's
// own record; a lock taken while another is held at DISPATCH_LEVEL.
#pragma once

#include "ddk/ddk.h"

inline void AcquireLock(NDIS_SPIN_LOCK* lock) {
    lock->OldIrql = KfAcquireSpinLock(&lock->SpinLock);
}
inline void ReleaseLock(NDIS_SPIN_LOCK* lock) {
    KfReleaseSpinLock(&lock->SpinLock, lock->OldIrql);
}
inline void AcquireLockAtDpc(NDIS_SPIN_LOCK* lock) {
    KefAcquireSpinLockAtDpcLevel(&lock->SpinLock);
}
inline void ReleaseLockFromDpc(NDIS_SPIN_LOCK* lock) {
    KefReleaseSpinLockFromDpcLevel(&lock->SpinLock);
}
