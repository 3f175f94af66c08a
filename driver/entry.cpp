// Driver entry and the handlers that have nothing to do.
#include "driver/driver.h"
#include "oid/oid.h"
#include "rx/rx.h"
#include "tx/tx.h"

// Registers the miniport with NDIS and withdraws it at unload. DriverEntry has
// FillMiniportCharacteristics build the handler table on its stack and passes it to NDIS, which
// stores the driver handle in this variable; MiniportDriverUnload gives the same handle back. Once
// registered, the driver is entered through the handlers in that table.
NDIS_HANDLE MiniportDriverHandle = NULL;

void FillMiniportCharacteristics(NDIS_MINIPORT_DRIVER_CHARACTERISTICS* chars) {
    InitNdisObject(chars, sizeof(*chars), NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS,
                   NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1);
    // NDIS judges the record's revision together with this version; 6.0 goes with revision 1, so a
    // change to one has to respect the other.
    chars->MajorNdisVersion = 6;
    chars->MinorNdisVersion = 0;
    chars->MajorDriverVersion = kDriverMajorVersion;
    chars->MinorDriverVersion = kDriverMinorVersion;
    chars->Flags = 0;

    chars->SetOptionsHandler = MiniportSetOptions;
    chars->InitializeHandlerEx = MiniportInitializeEx;
    chars->HaltHandlerEx = MiniportHaltEx;
    chars->UnloadHandler = MiniportDriverUnload;
    chars->PauseHandler = MiniportPause;
    chars->RestartHandler = MiniportRestart;
    chars->OidRequestHandler = MiniportOidRequest;
    chars->SendNetBufferListsHandler = MiniportSendNetBufferLists;
    chars->ReturnNetBufferListsHandler = MiniportReturnNetBufferLists;
    chars->CancelSendHandler = MiniportCancelSend;
    chars->CheckForHangHandlerEx = MiniportCheckForHangEx;
    chars->ResetHandlerEx = MiniportResetEx;
    chars->DevicePnPEventNotifyHandler = MiniportDevicePnPEventNotify;
    chars->ShutdownHandlerEx = MiniportShutdownEx;
    chars->CancelOidRequestHandler = MiniportCancelOidRequest;
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars;
    FillMiniportCharacteristics(&chars);

    // A failure is returned as it is: the driver then does not load.
    return NdisMRegisterMiniportDriver(DriverObject, RegistryPath, NULL, &chars, &MiniportDriverHandle);
}

// NDIS calls this during registration. There are no optional services to add, so success simply
// lets the registration go on.
NDIS_STATUS NTAPI MiniportSetOptions(NDIS_HANDLE NdisDriverHandle, NDIS_HANDLE DriverContext) {
    (void)NdisDriverHandle;
    (void)DriverContext;
    return NDIS_STATUS_SUCCESS;
}

void NTAPI MiniportDriverUnload(PDRIVER_OBJECT DriverObject) {
    (void)DriverObject;
    // The handle is valid here because unload follows only a DriverEntry that succeeded.
    NdisMDeregisterMiniportDriver(MiniportDriverHandle);
}

void NTAPI MiniportDevicePnPEventNotify(NDIS_HANDLE MiniportAdapterContext, PNET_DEVICE_PNP_EVENT NetDevicePnPEvent) {
    // Surprise removal included: the halt that follows does all the work.
    (void)MiniportAdapterContext;
    (void)NetDevicePnPEvent;
}
