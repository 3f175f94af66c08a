// Interrupts and link state: the interrupt routine, the deferred procedure
// that is the driver's main loop, and the link-state tracking it reports.
#pragma once

#include "ddk/ddk.h"
#include "driver/adapter.h"

// Registered with NdisMRegisterInterruptEx; the adapter is the context.
MINIPORT_ISR MiniportInterrupt;
MINIPORT_INTERRUPT_DPC MiniportInterruptDPC;

// Publishes MediaConnectState (stored by the caller) with the speed and
// duplex the controller reports. Entered and left with AdapterLock held at
// DISPATCH_LEVEL; the lock is dropped only around the indication.
void IndicateLinkState(Adapter* adapter);

// A link-change interrupt: one indication, and on link-up the work that
// waited for the link. No lock held; takes AdapterLock itself.
void HandleLinkChange(Adapter* adapter);

// Entered with AdapterLock held at DISPATCH_LEVEL, left with no lock held.
void HandleLinkUp(Adapter* adapter);

// Unmasks the controller under the interrupt's lock: the interrupt routine
// masks it, so an unmask outside that lock could land on either side of the
// routine's mask on another processor.
void UnmaskInterrupts(Adapter* adapter);

// Whether a path that finds the receiver off may turn it on again: not while
// the device is going to low power, being reset or being halted (whoever
// finishes those re-arms it).
bool ReceiverMayRun(const Adapter* adapter);
