// The driver's own handler table, for test drivers that replace a few of its
// handlers (start, stop) with the steps their tests need.
#pragma once

#include "driver/driver.h"

namespace gbe8::test {

inline NDIS_MINIPORT_DRIVER_CHARACTERISTICS DriverCharacteristics() {
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars{};
    chars.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1,
                    sizeof(chars)};
    chars.MajorNdisVersion = 6;
    chars.MinorNdisVersion = 0;
    chars.MajorDriverVersion = DRIVER_MAJOR_VERSION;
    chars.MinorDriverVersion = DRIVER_MINOR_VERSION;
    chars.SetOptionsHandler = MiniportSetOptions;
    chars.InitializeHandlerEx = MiniportInitializeEx;
    chars.HaltHandlerEx = MiniportHaltEx;
    chars.UnloadHandler = MiniportDriverUnload;
    chars.PauseHandler = MiniportPause;
    chars.RestartHandler = MiniportRestart;
    chars.OidRequestHandler = MiniportOidRequest;
    chars.SendNetBufferListsHandler = MiniportSendNetBufferLists;
    chars.ReturnNetBufferListsHandler = MiniportReturnNetBufferLists;
    chars.CancelSendHandler = MiniportCancelSend;
    chars.CheckForHangHandlerEx = MiniportCheckForHangEx;
    chars.ResetHandlerEx = MiniportResetEx;
    chars.DevicePnPEventNotifyHandler = MiniportDevicePnPEventNotify;
    chars.ShutdownHandlerEx = MiniportShutdownEx;
    chars.CancelOidRequestHandler = MiniportCancelOidRequest;
    return chars;
}

}  // namespace gbe8::test
