// The interrupt routine and the deferred procedure.
#include "hw/hw.h"
#include "intr/intr.h"
#include "power/power.h"
#include "rx/rx.h"
#include "tx/tx.h"

namespace {

template <typename T>
T ReadShared(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

// A device being reset or halted is re-armed by whoever finishes that, not
// by a deferred pass that happens to run in between.
bool ResetOrHalt(const Adapter* adapter) {
    return TestAdapterFlags(adapter, kResetInProgress | kHalting);
}

// Low power is reached once the transition completed, or is about to: a
// low state is asked for, no request waits for it any more (or is about to
// be stored), and the stack holds no frame that could keep it waiting. While
// a request does wait the interrupts stay armed, so that link-up can end it.
bool LowPowerReached(const Adapter* adapter) {
    if (ReadShared(adapter->DevicePowerState) > NdisDeviceStateD0) {
        return true;
    }
    return ReadShared(adapter->RequestedPowerState) > NdisDeviceStateD0 &&
           ReadShared(adapter->PendingOidRequest) == NULL && ReadShared(adapter->RxIndicatedCount) == 0;
}

// Runs under the interrupt lock, so the test and the unmask are one step
// against a power-down or reset masking the controller on another processor.
BOOLEAN NTAPI RearmInterrupts(PVOID context) {
    Adapter* adapter = (Adapter*)context;
    if (!ResetOrHalt(adapter) && !LowPowerReached(adapter)) {
        EnableInterrupts(&adapter->Hw);
    }
    return TRUE;
}

BOOLEAN NTAPI SyncEnableInterrupts(PVOID context) {
    EnableInterrupts(&((Adapter*)context)->Hw);
    return TRUE;
}

}  // namespace

void UnmaskInterrupts(Adapter* adapter) {
    NdisMSynchronizeWithInterruptEx(adapter->InterruptHandle, 0, SyncEnableInterrupts, adapter);
}

bool ReceiverMayRun(const Adapter* adapter) {
    return !ResetOrHalt(adapter) && !LowPowerRequested(adapter);
}

BOOLEAN NTAPI MiniportInterrupt(NDIS_HANDLE MiniportInterruptContext, PBOOLEAN QueueDefaultInterruptDpc,
                                PULONG TargetProcessors) {
    (void)TargetProcessors;
    Adapter* adapter = (Adapter*)MiniportInterruptContext;
    *QueueDefaultInterruptDpc = FALSE;
    if (ReadShared(adapter->DevicePowerState) > NdisDeviceStateD0) {
        return FALSE;
    }
    // Masked: a pass is pending or running, or the line is another device's.
    if ((RegRead16(adapter->Hw.IoBase, kRegIntrMask) & ChipInterruptMask) == 0) {
        return FALSE;
    }
    if ((RegRead16(adapter->Hw.IoBase, kRegIntrStatus) & ChipInterruptMask) == 0) {
        return FALSE;
    }
    *QueueDefaultInterruptDpc = TRUE;
    DisableInterrupts(&adapter->Hw);
    return TRUE;
}

void NTAPI MiniportInterruptDPC(NDIS_HANDLE MiniportInterruptContext, PVOID MiniportDpcContext, PVOID NDISReserved1,
                                PVOID NDISReserved2) {
    (void)MiniportDpcContext;
    (void)NDISReserved1;
    (void)NDISReserved2;
    Adapter* adapter = (Adapter*)MiniportInterruptContext;

    // A pass queued before a power-down may run after the device reached its
    // low state, where it decodes no port: every read is all ones (a false
    // link change among them). The return to D0 re-arms everything.
    if (ReadShared(adapter->DevicePowerState) > NdisDeviceStateD0) {
        return;
    }

    // Exactly the causes handled here are acknowledged; one that latches
    // after the read stays pending for the next interrupt.
    USHORT causes = (USHORT)(RegRead16(adapter->Hw.IoBase, kRegIntrStatus) & ChipInterruptMask);
    RegWrite16(adapter->Hw.IoBase, kRegIntrStatus, causes);

    if (causes & kIntrLinkChange) {
        HandleLinkChange(adapter);
    }

    // Both rings are looked at on every pass, whatever the causes said.
    AcquireLockAtDpc(&adapter->RxLock);
    ProcessReceives(adapter);
    ReleaseLockFromDpc(&adapter->RxLock);

    AcquireLockAtDpc(&adapter->TxLock);
    CompleteTransmits(adapter);
    ReleaseLockFromDpc(&adapter->TxLock);

    // A receiver the controller turned off is turned on again, unless this
    // pass (or another path) is taking the device down or resetting it.
    AcquireLockAtDpc(&adapter->RxLock);
    if (ReceiverMayRun(adapter) && ReceiverEnabled(&adapter->Hw) == 0) {
        HwCommand(&adapter->Hw, HwCmdRxEnable);
    }
    ReleaseLockFromDpc(&adapter->RxLock);

    NdisMSynchronizeWithInterruptEx(adapter->InterruptHandle, 0, RearmInterrupts, adapter);
}
