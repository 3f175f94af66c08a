// The pairing of a raising spin-lock acquire with its release. A holder that
// drops a lock inside its hold (around a call into NDIS) and then releases
// to the IRQL stored with the lock releases to whatever the last acquirer
// stored there: another processor that took the lock meanwhile at
// DISPATCH_LEVEL leaves the caller at DISPATCH_LEVEL on its way back to
// NDIS. So each raising acquire remembers the IRQL it raised from, and its
// release must return to it (or, for two locks released out of order, to
// the one another lock still held raised from, which then takes this one's).
#pragma once

#include "ddk/kernel.h"
#include "emu/cpu.h"

namespace emu {

void noteRaisingAcquire(ThreadState& ts, PKSPIN_LOCK lock, KIRQL raisedFrom);
// Records lock-release-other-irql when `to` is not what the acquire raised
// from; forgets the acquire either way.
void checkReleaseIrql(Machine& m, ThreadState& ts, PKSPIN_LOCK lock, KIRQL to);

}  // namespace emu
