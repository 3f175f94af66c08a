// Handlers whose work is not built yet. Each fails its call (or does nothing
// where NDIS expects no result) so that no adapter can come up half made.
// MiniportInitializeEx fails, so NDIS never calls the per-adapter ones.
#include "driver/driver.h"
#include "oid/oid.h"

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

// Until pause exists no pause waits for the transmit side to empty.
void ReleasePauseSendHold(Adapter* adapter) {
    (void)adapter;
}
