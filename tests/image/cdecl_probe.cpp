// A tiny miniport image, built with the cross compiler, whose one handler
// has the wrong calling convention: MiniportSetOptions is cdecl, so it
// returns without popping the two arguments NDIS pushed for a stdcall
// routine. NDIS calls it from inside NdisMRegisterMiniportDriver; the
// emulation must notice the stack pointer it leaves behind.
//
// Only DriverEntry, MiniportSetOptions and MiniportDriverUnload ever run:
// the other handlers registration requires are one stub that no test calls.
#include "ddk/ddk.h"

static NDIS_HANDLE ProbeDriverHandle;

extern "C" __attribute__((cdecl)) NDIS_STATUS ProbeSetOptions(NDIS_HANDLE, NDIS_HANDLE) {
    return NDIS_STATUS_SUCCESS;
}

static void NTAPI ProbeUnload(PDRIVER_OBJECT) {
    NdisMDeregisterMiniportDriver(ProbeDriverHandle);
}

static void NTAPI ProbeNeverCalled() {}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars;
    __builtin_memset(&chars, 0, sizeof(chars));
    chars.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
    chars.Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
    chars.Header.Size = sizeof(chars);
    chars.MajorNdisVersion = 6;
    chars.SetOptionsHandler = reinterpret_cast<MINIPORT_SET_OPTIONS*>(&ProbeSetOptions);
    chars.UnloadHandler = &ProbeUnload;
    void* stub = reinterpret_cast<void*>(&ProbeNeverCalled);
    chars.InitializeHandlerEx = reinterpret_cast<MINIPORT_INITIALIZE*>(stub);
    chars.HaltHandlerEx = reinterpret_cast<decltype(chars.HaltHandlerEx)>(stub);
    chars.PauseHandler = reinterpret_cast<decltype(chars.PauseHandler)>(stub);
    chars.RestartHandler = reinterpret_cast<decltype(chars.RestartHandler)>(stub);
    chars.OidRequestHandler = reinterpret_cast<decltype(chars.OidRequestHandler)>(stub);
    chars.SendNetBufferListsHandler = reinterpret_cast<decltype(chars.SendNetBufferListsHandler)>(stub);
    chars.ReturnNetBufferListsHandler = reinterpret_cast<decltype(chars.ReturnNetBufferListsHandler)>(stub);
    chars.CancelSendHandler = reinterpret_cast<decltype(chars.CancelSendHandler)>(stub);
    chars.DevicePnPEventNotifyHandler = reinterpret_cast<decltype(chars.DevicePnPEventNotifyHandler)>(stub);
    chars.ShutdownHandlerEx = reinterpret_cast<decltype(chars.ShutdownHandlerEx)>(stub);
    chars.CancelOidRequestHandler = reinterpret_cast<decltype(chars.CancelOidRequestHandler)>(stub);
    return NdisMRegisterMiniportDriver(DriverObject, RegistryPath, NULL, &chars, &ProbeDriverHandle);
}
