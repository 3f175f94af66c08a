// Driver entry, the registered handler table, unload, set-options and PnP.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/driver.h"
#include "emu/testing.h"
#include "oid/oid.h"
#include "rx/rx.h"
#include "tests/support/adapter_test.h"
#include "tx/tx.h"

namespace {

using gbe8::test::AdapterTest;

// The type, revision and size in the header tell NDIS how to read the rest of the structure, so
// they are checked along with the version fields.
TEST_F(AdapterTest, RegistersAnNdis60MiniportWithDriverVersion60) {
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = ndis.characteristics();
    EXPECT_EQ(c.Header.Type, NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS);
    // The literal pins the constant's own value. The comparison above would pass with any value
    // that driver and test share.
    EXPECT_EQ(c.Header.Type, 0x8A);
    EXPECT_EQ(c.Header.Revision, 1);
    EXPECT_EQ(c.Header.Size, sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS));
    EXPECT_EQ(c.MajorNdisVersion, 6);
    EXPECT_EQ(c.MinorNdisVersion, 0);
    EXPECT_EQ(c.MajorDriverVersion, 6);
    EXPECT_EQ(c.MinorDriverVersion, 0);
    EXPECT_EQ(c.Flags, 0u);
    EXPECT_EQ(ndis.driverContext(), nullptr);
}

// Some slots share a signature, such as CancelSendHandler and CancelOidRequestHandler, so swapping
// them would compile. Only a comparison of addresses shows it.
TEST_F(AdapterTest, RegistersEveryHandlerInItsSlot) {
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = ndis.characteristics();
    struct Slot {
        const char* name;
        const void* registered;
        const void* expected;
    };
    // The handlers have different function pointer types. Casting both sides to const void* lets
    // one table and one loop compare them.
    const Slot slots[] = {
        {"SetOptionsHandler", (const void*)c.SetOptionsHandler, (const void*)&MiniportSetOptions},
        {"InitializeHandlerEx", (const void*)c.InitializeHandlerEx, (const void*)&MiniportInitializeEx},
        {"HaltHandlerEx", (const void*)c.HaltHandlerEx, (const void*)&MiniportHaltEx},
        {"UnloadHandler", (const void*)c.UnloadHandler, (const void*)&MiniportDriverUnload},
        {"PauseHandler", (const void*)c.PauseHandler, (const void*)&MiniportPause},
        {"RestartHandler", (const void*)c.RestartHandler, (const void*)&MiniportRestart},
        {"OidRequestHandler", (const void*)c.OidRequestHandler, (const void*)&MiniportOidRequest},
        {"SendNetBufferListsHandler", (const void*)c.SendNetBufferListsHandler,
         (const void*)&MiniportSendNetBufferLists},
        {"ReturnNetBufferListsHandler", (const void*)c.ReturnNetBufferListsHandler,
         (const void*)&MiniportReturnNetBufferLists},
        {"CancelSendHandler", (const void*)c.CancelSendHandler, (const void*)&MiniportCancelSend},
        {"CheckForHangHandlerEx", (const void*)c.CheckForHangHandlerEx, (const void*)&MiniportCheckForHangEx},
        {"ResetHandlerEx", (const void*)c.ResetHandlerEx, (const void*)&MiniportResetEx},
        {"DevicePnPEventNotifyHandler", (const void*)c.DevicePnPEventNotifyHandler,
         (const void*)&MiniportDevicePnPEventNotify},
        {"ShutdownHandlerEx", (const void*)c.ShutdownHandlerEx, (const void*)&MiniportShutdownEx},
        {"CancelOidRequestHandler", (const void*)c.CancelOidRequestHandler, (const void*)&MiniportCancelOidRequest},
    };
    // EXPECT rather than ASSERT, so one run reports every wrong slot by name.
    for (const Slot& slot : slots) {
        EXPECT_EQ(slot.registered, slot.expected) << slot.name;
    }
}

// The driver has to be registered beforehand, or finding it unregistered afterwards would prove
// nothing.
TEST_F(AdapterTest, UnloadDeregistersTheDriver) {
    ASSERT_TRUE(ndis.registered());
    ndis.unloadDriver();
    EXPECT_FALSE(ndis.registered());
}

// Both arguments are null, so the handler has to return success without reading through either.
TEST_F(AdapterTest, SetOptionsSucceedsAndRegistersNothing) {
    emu::HostCall call(machine);
    EXPECT_EQ(MiniportSetOptions(nullptr, nullptr), NDIS_STATUS_SUCCESS);
}

// The whole Adapter is compared byte by byte with a copy taken before the first event. This covers
// the fields inside the structure, and Events() covers what the handler might have reported
// outside it.
TEST_F(AdapterTest, PnPEventsChangeNothing) {
    Adapter* a = Allocate();
    ASSERT_NE(a, nullptr);
    std::vector<unsigned char> before(reinterpret_cast<unsigned char*>(a),
                                      reinterpret_cast<unsigned char*>(a) + sizeof(Adapter));
    const NDIS_DEVICE_PNP_EVENT events[] = {
        NdisDevicePnPEventQueryRemoved, NdisDevicePnPEventRemoved,     NdisDevicePnPEventSurpriseRemoved,
        NdisDevicePnPEventQueryStopped, NdisDevicePnPEventStopped,     NdisDevicePnPEventPowerProfileChanged,
    };
    for (NDIS_DEVICE_PNP_EVENT event : events) {
        // Each event gets a fresh, zeroed notification, so nothing carries over from the previous
        // pass.
        NET_DEVICE_PNP_EVENT notification{};
        notification.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        notification.Header.Revision = 1;
        notification.Header.Size = sizeof(notification);
        notification.DevicePnPEvent = event;
        emu::HostCall call(machine);
        MiniportDevicePnPEventNotify(a, &notification);
    }
    // Padding bytes are compared too. That works because the copy was taken from this same memory,
    // not from a second Adapter built the same way.
    EXPECT_EQ(std::memcmp(before.data(), a, sizeof(Adapter)), 0);
    EXPECT_TRUE(Events().empty());
}

// A failed registration is returned as it is and leaves nothing behind.
class DriverEntryFailure : public emu::EmuTest {};

// The plain emulator fixture is used because this test loads the driver itself, after arming the
// fault.
TEST_F(DriverEntryFailure, ReturnsTheRegistrationFailureUnchanged) {
    // The first registration call fails, with a status specific enough to show up if DriverEntry
    // replaced it with a general failure code.
    machine.faults().failNth("register-driver", 1);
    machine.faults().setFailureStatus("register-driver", NDIS_STATUS_RESOURCE_CONFLICT);
    EXPECT_EQ(ndis.loadDriver(&DriverEntry), NDIS_STATUS_RESOURCE_CONFLICT);
    EXPECT_FALSE(ndis.registered());
}

}  // namespace
