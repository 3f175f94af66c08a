// Power transitions. The adapter has no wake-up features; going to a low
// state stops reception and masks the interrupts, and waits while the
// protocols still hold received frames. Returning to D0 restores the packet
// filter the adapter had; the request then re-opens multicast reception,
// restarts the receiver and unmasks the interrupts.
//
// DevicePowerState, which the interrupt routine, the receive path and the
// receiver restart consult, takes the requested low state only once the
// transition has completed (at once, or when the last frame comes back), and
// goes back to D0 first thing in EnterD0, before anything is re-armed. A
// low-power request that is cancelled or aborted while pending leaves the
// adapter in D0 with its receiver running again.
#include "power/power.h"

#include "hw/hw.h"

namespace {

BOOLEAN NTAPI SyncDisableInterrupts(PVOID context) {
    DisableInterrupts(&((Adapter*)context)->Hw);
    return TRUE;
}

// Masks the controller and acknowledges whatever it has latched, so nothing
// is left to raise an interrupt in the low state.
void SilenceInterrupts(Adapter* adapter) {
    NdisMSynchronizeWithInterruptEx(adapter->InterruptHandle, 0, SyncDisableInterrupts, adapter);
    USHORT latched = RegRead16(adapter->Hw.IoBase, kRegIntrStatus);
    RegWrite16(adapter->Hw.IoBase, kRegIntrStatus, (USHORT)(latched & ChipInterruptMask));
}

void EnterD0(Adapter* adapter) {
    // A set to D0 with no low-power set before it (the adapter is in D0
    // already) has nothing saved: the filter in force stays.
    ULONG filter = LowPowerRequested(adapter) ? adapter->SavedPacketFilter : adapter->PacketFilter;
    PublishPowerState(&adapter->DevicePowerState, NdisDeviceStateD0);
    PublishPowerState(&adapter->RequestedPowerState, NdisDeviceStateD0);

    // The filter saved on the way down is programmed again, and the receive
    // mode rewritten whether or not the filter bits changed: the controller's
    // receive registers are not to be trusted after a low-power state.
    KIRQL irql = AcquireLock(&adapter->AdapterLock);
    ApplyPacketFilter(adapter, filter);
    __atomic_store_n(&adapter->PacketFilter, filter, __ATOMIC_RELAXED);
    ProgramRxMode(&adapter->Hw);
    ReleaseLock(&adapter->AdapterLock, irql);
}

NDIS_STATUS SetPowerLow(Adapter* adapter, ULONG state, PNDIS_OID_REQUEST request) {
    KIRQL irql = AcquireLock(&adapter->AdapterLock);
    PublishPowerState(&adapter->RequestedPowerState, state);
    // What the protocols last set is what the return to D0 restores.
    adapter->SavedPacketFilter = adapter->PacketFilter;
    ReleaseLock(&adapter->AdapterLock, irql);

    HwCommand(&adapter->Hw, HwCmdRxDisable);

    // The count is tested and the request stored in one step, under the locks
    // the return path holds when it looks for a pending request: the last
    // return either comes before (and the transition completes here) or
    // finds the request.
    irql = AcquireLock(&adapter->AdapterLock);
    AcquireLockAtDpc(&adapter->RxLock);
    bool framesHeld = adapter->RxIndicatedCount != 0;
    if (framesHeld) {
        __atomic_store_n(&adapter->PendingOidRequest, request, __ATOMIC_RELEASE);
    }
    ReleaseLockFromDpc(&adapter->RxLock);
    ReleaseLock(&adapter->AdapterLock, irql);
    if (framesHeld) {
        return NDIS_STATUS_PENDING;
    }

    SilenceInterrupts(adapter);
    PublishPowerState(&adapter->DevicePowerState, state);
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS SetPower(Adapter* adapter, ULONG state, PNDIS_OID_REQUEST request) {
    if (state < NdisDeviceStateD0 || state > NdisDeviceStateD3) {
        return NDIS_STATUS_INVALID_DATA;
    }
    if (state == NdisDeviceStateD0) {
        EnterD0(adapter);
        return NDIS_STATUS_SUCCESS;
    }
    return SetPowerLow(adapter, state, request);
}

void CompletePendingSetPower(Adapter* adapter) {
    // The caller holds RxLock at DISPATCH_LEVEL, from the deferred procedure
    // or with the IRQL it came from kept for its own release: releasing and
    // re-taking at DISPATCH_LEVEL leaves that to the caller.
    ReleaseLockFromDpc(&adapter->RxLock);

    // Cancel, reset or link-up may have taken the request meanwhile; only a
    // request still pending here finishes the transition.
    AcquireLockAtDpc(&adapter->AdapterLock);
    PNDIS_OID_REQUEST request = adapter->PendingOidRequest;
    if (IsSetPowerRequest(request)) {
        __atomic_store_n(&adapter->PendingOidRequest, (PNDIS_OID_REQUEST)NULL, __ATOMIC_RELEASE);
    } else {
        request = NULL;
    }
    ReleaseLockFromDpc(&adapter->AdapterLock);

    if (request != NULL) {
        SilenceInterrupts(adapter);
        PublishPowerState(&adapter->DevicePowerState, adapter->RequestedPowerState);
        request->DATA.SET_INFORMATION.BytesRead = sizeof(ULONG);
        NdisMOidRequestComplete(adapter->MiniportAdapterHandle, request, NDIS_STATUS_SUCCESS);
    }

    AcquireLockAtDpc(&adapter->RxLock);
}

PNDIS_OID_REQUEST TakePendingOidRequest(Adapter* adapter) {
    PNDIS_OID_REQUEST request = adapter->PendingOidRequest;
    if (request != NULL) {
        if (IsSetPowerRequest(request)) {
            PublishPowerState(&adapter->RequestedPowerState, NdisDeviceStateD0);
        }
        __atomic_store_n(&adapter->PendingOidRequest, (PNDIS_OID_REQUEST)NULL, __ATOMIC_RELEASE);
    }
    return request;
}

bool LowPowerRequested(const Adapter* adapter) {
    return __atomic_load_n(&adapter->RequestedPowerState, __ATOMIC_ACQUIRE) > NdisDeviceStateD0 ||
           __atomic_load_n(&adapter->DevicePowerState, __ATOMIC_ACQUIRE) > NdisDeviceStateD0;
}
