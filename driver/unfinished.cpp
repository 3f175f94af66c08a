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

// Link-state indication comes with the interrupt path; until then a query
// that asks for it indicates nothing.
void IndicateLinkState(Adapter* adapter) {
    (void)adapter;
}

// Until pause exists no pause waits for the transmit side to empty.
void ReleasePauseSendHold(Adapter* adapter) {
    (void)adapter;
}
