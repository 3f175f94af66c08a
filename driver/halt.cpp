// Shutdown and halt: silence the controller, give back every send still
// owned, wait for outstanding asynchronous work and release everything.
#include "driver/driver.h"
#include "hw/hw.h"
#include "tx/tx.h"

void Shutdown(Adapter* adapter) {
    // After a crash this runs at HIGH_LEVEL with other processors stopped
    // anywhere: no lock, no platform call but port access and stalls.
    DisableInterrupts(&adapter->Hw);
    // The reset variant that takes no lock above DISPATCH_LEVEL; a controller
    // stuck in reset is silenced all the same.
    (void)ChipResetAtBugCheck(&adapter->Hw);
    DisableInterrupts(&adapter->Hw);
    DisableInterrupts(&adapter->Hw);
    if (adapter->AddressOverridden) {
        RestorePermanentAddress(&adapter->Hw, adapter->PermanentAddress);
    }
}

void NTAPI MiniportShutdownEx(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION ShutdownAction) {
    (void)ShutdownAction;
    Shutdown((Adapter*)MiniportAdapterContext);
}

namespace {

// The chip is reset, so nothing in flight will finish: every send the
// transmit side still owns is completed now, while the DMA registration its
// scatter/gather lists belong to still exists.
void GiveBackSends(Adapter* adapter) {
    KIRQL irql = AcquireLock(&adapter->TxLock);
    (void)FailWaitQueue(adapter);
    AbortInFlightSends(adapter, irql);
    ReleaseLock(&adapter->TxLock, irql);
}

}  // namespace

void NTAPI MiniportHaltEx(NDIS_HANDLE MiniportAdapterContext, NDIS_HALT_ACTION HaltAction) {
    (void)HaltAction;
    Adapter* adapter = (Adapter*)MiniportAdapterContext;

    SetAdapterFlags(adapter, kHalting);  // no transmission starts from here on
    Shutdown(adapter);
    if (TestAdapterFlags(adapter, kInterruptRegistered)) {
        NdisMDeregisterInterruptEx(adapter->InterruptHandle);
        ClearAdapterFlags(adapter, kInterruptRegistered);
        // A deferred procedure that was running while Shutdown masked the
        // controller unmasks it on its way out; deregistration waited for it.
        DisableInterrupts(&adapter->Hw);
    }
    GiveBackSends(adapter);

    // Outstanding asynchronous allocations hold references; the last of them
    // to complete sets the event.
    if (InterlockedDecrement(&adapter->RefCount) != 0) {
        while (!NdisWaitEvent(&adapter->HaltEvent, 2000)) {
        }
    }
    ResetPhy(&adapter->Hw);
    FreeAdapter(adapter);
}
