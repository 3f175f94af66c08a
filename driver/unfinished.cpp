// Handlers whose work is not built yet. Each fails its call (or does nothing
// where NDIS expects no result) so that no adapter can come up half made.
// MiniportInitializeEx fails, so NDIS never calls the per-adapter ones.
#include "driver/driver.h"
#include "rx/rx.h"
#include "tx/tx.h"

static BOOLEAN NTAPI SynchronizedDisableInterrupts(PVOID context) {
    DisableInterrupts((Adapter*)context);
    return TRUE;
}

NDIS_STATUS NTAPI MiniportInitializeEx(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext,
                                       PNDIS_MINIPORT_INIT_PARAMETERS MiniportInitParameters) {
    (void)NdisMiniportHandle;
    (void)MiniportDriverContext;
    (void)MiniportInitParameters;
    return NDIS_STATUS_NOT_SUPPORTED;
}

void NTAPI MiniportHaltEx(NDIS_HANDLE MiniportAdapterContext, NDIS_HALT_ACTION HaltAction) {
    (void)MiniportAdapterContext;
    (void)HaltAction;
}

NDIS_STATUS NTAPI MiniportPause(NDIS_HANDLE MiniportAdapterContext, PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters) {
    (void)MiniportAdapterContext;
    (void)PauseParameters;
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS NTAPI MiniportRestart(NDIS_HANDLE MiniportAdapterContext,
                                  PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters) {
    (void)MiniportAdapterContext;
    (void)RestartParameters;
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS NTAPI MiniportOidRequest(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest) {
    (void)MiniportAdapterContext;
    (void)OidRequest;
    return NDIS_STATUS_NOT_SUPPORTED;
}

BOOLEAN NTAPI MiniportCheckForHangEx(NDIS_HANDLE MiniportAdapterContext) {
    (void)MiniportAdapterContext;
    return FALSE;
}

NDIS_STATUS NTAPI MiniportResetEx(NDIS_HANDLE MiniportAdapterContext, PBOOLEAN AddressingReset) {
    (void)MiniportAdapterContext;
    (void)AddressingReset;
    return NDIS_STATUS_NOT_SUPPORTED;
}

void NTAPI MiniportShutdownEx(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION ShutdownAction) {
    (void)MiniportAdapterContext;
    (void)ShutdownAction;
}

void NTAPI MiniportCancelOidRequest(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId) {
    (void)MiniportAdapterContext;
    (void)RequestId;
}

// Until the power requests exist this does only what the receive path hands
// over: the interrupts are masked and the waiting request is completed.
void CompletePendingSetPower(Adapter* adapter) {
    KefReleaseSpinLockFromDpcLevel(&adapter->RxLock.SpinLock);
    if (TestAdapterFlags(adapter, fInterruptRegistered)) {
        NdisMSynchronizeWithInterruptEx(adapter->InterruptHandle, 0, SynchronizedDisableInterrupts, adapter);
    }
    if (adapter->IoBase != NULL) {
        USHORT latched = RegRead16(adapter->IoBase, RegIntrStatus);
        RegWrite16(adapter->IoBase, RegIntrStatus, (USHORT)(latched & ChipInterruptMask));
    }
    KefAcquireSpinLockAtDpcLevel(&adapter->AdapterLock.SpinLock);
    PNDIS_OID_REQUEST request = adapter->PendingOidRequest;
    adapter->PendingOidRequest = NULL;
    KefReleaseSpinLockFromDpcLevel(&adapter->AdapterLock.SpinLock);
    if (request != NULL) {
        request->DATA.SET_INFORMATION.BytesRead = sizeof(ULONG);
        NdisMOidRequestComplete(adapter->MiniportAdapterHandle, request, NDIS_STATUS_SUCCESS);
    }
    KefAcquireSpinLockAtDpcLevel(&adapter->RxLock.SpinLock);
}
