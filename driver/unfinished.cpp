// Handlers whose work is not built yet. Each fails its call (or does nothing
// where NDIS expects no result) so that no adapter can come up half made.
// MiniportInitializeEx fails, so NDIS never calls the per-adapter ones.
#include "driver/driver.h"
#include "oid/oid.h"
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

void NTAPI MiniportSendNetBufferLists(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                      NDIS_PORT_NUMBER PortNumber, ULONG SendFlags) {
    (void)PortNumber;
    Adapter* adapter = (Adapter*)MiniportAdapterContext;
    for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != NULL; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_FAILURE;
    }
    ULONG flags = (SendFlags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0;
    NdisMSendNetBufferListsComplete(adapter->MiniportAdapterHandle, NetBufferLists, flags);
}

void NTAPI MiniportCancelSend(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId) {
    (void)MiniportAdapterContext;
    (void)CancelId;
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

// Until the send path exists no block is ever in use: a list that arrives is
// given straight back.
void NTAPI MiniportProcessSGList(PDEVICE_OBJECT DeviceObject, PVOID Reserved, PSCATTER_GATHER_LIST ScatterGatherList,
                                 PVOID Context) {
    (void)DeviceObject;
    (void)Reserved;
    TxControlBlock* block = (TxControlBlock*)Context;
    if (ScatterGatherList != NULL && block->NetBuffer != NULL) {
        NdisMFreeNetBufferSGList(block->OwnerAdapter->DmaHandle, ScatterGatherList, block->NetBuffer);
    }
}

// Stand-in for the link indication the request path makes, until the
// interrupt folder provides it. Weak, so that the real one replaces it as
// soon as it is linked in.
__attribute__((weak)) void IndicateLinkState(Adapter* adapter) {
    (void)adapter;
}
