// The request entry point and the cancellation of the one request that can
// be pending.
#include "intr/intr.h"
#include "oid/oid.h"
#include "power/power.h"
#include "rx/rx.h"

NDIS_STATUS NTAPI MiniportOidRequest(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest) {
    Adapter* adapter = (Adapter*)MiniportAdapterContext;

    KIRQL irql = AcquireLock(&adapter->AdapterLock);
    ULONG flags = AdapterFlags(adapter);
    ReleaseLock(&adapter->AdapterLock, irql);
    if ((flags & (kResetInProgress | kRemoved)) != 0) {
        return NDIS_STATUS_REQUEST_ABORTED;
    }

    // Read as a plain number: a type this driver does not know is no value of its enumeration.
    ULONG type;
    NdisMoveMemory(&type, &OidRequest->RequestType, sizeof(type));
    switch (type) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        return QueryInformation(adapter, OidRequest);
    case NdisRequestSetInformation:
        return SetInformation(adapter, OidRequest);
    case NdisRequestMethod:
        return MethodRequest(adapter, OidRequest);
    default:
        return NDIS_STATUS_NOT_SUPPORTED;
    }
}

void NTAPI MiniportCancelOidRequest(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId) {
    Adapter* adapter = (Adapter*)MiniportAdapterContext;

    KIRQL irql = AcquireLock(&adapter->AdapterLock);
    PNDIS_OID_REQUEST request = adapter->PendingOidRequest;
    if (request == NULL || request->RequestId != RequestId) {
        ReleaseLock(&adapter->AdapterLock, irql);
        return;
    }
    TakePendingOidRequest(adapter);
    ReleaseLock(&adapter->AdapterLock, irql);

    // The receiver stopped for the abandoned transition runs again, unless a
    // reset or halt now owns it; the interrupts were never masked (that
    // happens only once a transition completes). Taken on its own: restarting
    // may indicate frames, which must not happen with AdapterLock held.
    irql = AcquireLock(&adapter->RxLock);
    if (ReceiverMayRun(adapter)) {
        RestartReceiver(adapter);
    }
    ReleaseLock(&adapter->RxLock, irql);

    NdisMOidRequestComplete(adapter->MiniportAdapterHandle, request, NDIS_STATUS_REQUEST_ABORTED);
}
