// Handlers whose work is not built yet. Each fails its call (or does nothing
// where NDIS expects no result) so that no adapter can come up half made.
// MiniportInitializeEx fails, so NDIS never calls the per-adapter ones.
#include "driver/driver.h"
#include "rx/rx.h"
#include "tx/tx.h"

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

void NTAPI MiniportReturnNetBufferLists(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                        ULONG ReturnFlags) {
    (void)MiniportAdapterContext;
    (void)NetBufferLists;
    (void)ReturnFlags;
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

// Until pool growth exists nothing asks for memory: whatever arrives is given
// back, with the reference the request held.
void NTAPI MiniportAllocateSharedMemoryComplete(NDIS_HANDLE MiniportAdapterContext, PVOID VirtualAddress,
                                                PNDIS_PHYSICAL_ADDRESS PhysicalAddress, ULONG Length, PVOID Context) {
    (void)Length;
    Adapter* adapter = (Adapter*)MiniportAdapterContext;
    if (VirtualAddress != NULL) {
        NdisMFreeSharedMemory(adapter->MiniportAdapterHandle, adapter->RxBufferAllocSize, TRUE, VirtualAddress,
                              *PhysicalAddress);
    }
    ExFreeToNPagedLookasideList(&adapter->RcbLookaside, Context);
    adapter->RxGrowPending = 0;
    if (InterlockedDecrement(&adapter->RefCount) == 0) {
        NdisSetEvent(&adapter->HaltEvent);
    }
}
