/*
 * Builds Ethernet frames and list layouts for transmit tests and runs an adapter that is started
 * only as far as sending needs. SetUp just loads the test driver; a test calls BringUp with the
 * controller configuration it wants, which initialises, restarts and waits for the link. From then
 * on frames go out through Send, can be held in the controller by Occupy, and are finished by
 * ReleaseHeld or Complete. TearDown drains what remains before halting, and the handlers find the
 * fixture through one static pointer.
 */
#include "tests/support/tx_fixture.h"

#include <algorithm>

#include "driver/driver.h"
#include "tests/support/driver_characteristics.h"

namespace gbe8::test {

// Payload byte i is seed + 7 * i modulo 256, so with seed 0 the first one, at offset 14, is 98.
// Two different seeds differ at every payload position. Short lengths are cut cleanly: 8 bytes
// hold the destination and two source bytes, with no type field.
Bytes MakeFrame(std::size_t length, std::uint8_t seed, const Bytes& destination) {
    Bytes f(length);
    for (std::size_t i = 0; i < length; ++i)
        f[i] = std::uint8_t(seed + i * 7);
    for (std::size_t i = 0; i < 6 && i < length; ++i)
        f[i] = destination[i];
    for (std::size_t i = 6; i < 12 && i < length; ++i)
        f[i] = kStation[i - 6];
    if (length >= 14) {
        f[12] = 0x08;
        f[13] = 0x00;
    }
    return f;
}

Bytes OnWire(Bytes frame) {
    // A 42-byte frame gains 18 zero bytes; one of 60 bytes or more passes unchanged.
    if (frame.size() < 60)
        frame.resize(60, 0);
    return frame;
}

emu::FrameLayout Piece(Bytes frame, std::vector<std::size_t> splits) {
    emu::FrameLayout layout;
    layout.bytes = std::move(frame);
    layout.mdlSplits = std::move(splits);
    return layout;
}

// Returns the inner boundaries only: 100 bytes in 3 pieces gives 33 and 66, so pieces of 33, 33
// and 34. One piece gives no splits. Asking for more pieces than bytes yields repeated offsets, as
// 2 bytes in 4 pieces gives 0, 1 and 1.
std::vector<std::size_t> EvenSplits(std::size_t length, std::size_t pieces) {
    std::vector<std::size_t> splits;
    for (std::size_t i = 1; i < pieces; ++i)
        splits.push_back(length * i / pieces);
    return splits;
}

emu::NblLayout ListOf(std::vector<emu::FrameLayout> frames, PVOID cancelId) {
    return emu::NblLayout{std::move(frames), cancelId};
}

// The driver as the transmit tests load it: the real handlers, except that
// the adapter's start and stop are the few steps the transmit path needs.
struct TestDriver {
    // Initialize runs before any adapter context exists, so it has no argument that leads to the
    // fixture. The pointer must be set before the adapter is initialised and stay set until Halt
    // has run.
    static TxPathTest* current;

    static NDIS_STATUS NTAPI Initialize(NDIS_HANDLE handle, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS) {
        TxPathTest& t = *current;
        Adapter* adapter = t.Allocate();
        if (adapter == nullptr) {
            // The ASSERT macros return without a value and cannot be used in a handler that
            // returns a status, so the failure is recorded and returned by hand.
            ADD_FAILURE() << "no adapter";
            return NDIS_STATUS_FAILURE;
        }
        EXPECT_EQ(adapter->MiniportAdapterHandle, handle);
        // The registration attributes come before any resource is claimed.
        NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes{};
        auto& reg = attributes.RegistrationAttributes;
        reg.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                      NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                      sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
        reg.MiniportAdapterContext = adapter;
        reg.AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE | NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER;
        reg.CheckForHangTimeInSeconds = 2;
        reg.InterfaceType = NdisInterfacePci;
        EXPECT_EQ(NdisMSetMiniportAttributes(handle, &attributes), NDIS_STATUS_SUCCESS);
        if (t.StartUpTo(Step::TxResources) != NDIS_STATUS_SUCCESS) {
            ADD_FAILURE() << "transmit resources could not be set up";
            return NDIS_STATUS_FAILURE;
        }
        // The attribute types share one union, so it is cleared to keep registration values out of
        // the general attributes.
        attributes = {};
        auto& gen = attributes.GeneralAttributes;
        gen.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
                      NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1,
                      sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES)};
        gen.MtuSize = 1500;
        EXPECT_EQ(NdisMSetMiniportAttributes(handle, &attributes), NDIS_STATUS_SUCCESS);

        // The ring address must be in the controller before the transmitter is enabled, or it
        // could fetch descriptors from the wrong place.
        HwCommand(&adapter->Hw, HwCmdSetTxRing);
        EnableTransmitter(&adapter->Hw);
        // Set by hand, since no link change is processed here; BringUp checks the simulated link
        // itself afterwards.
        adapter->MediaConnectState = MediaConnectStateConnected;
        return NDIS_STATUS_SUCCESS;
    }

    static void NTAPI Halt(NDIS_HANDLE context, NDIS_HALT_ACTION) {
        TxPathTest& t = *current;
        EXPECT_EQ(context, t.adapter);
        InterlockedDecrement(&t.adapter->RefCount);
        FreeAdapter(t.adapter);
        // Clearing the pointer tells the fixture that the adapter is gone; TearDown tests it
        // before draining and halting.
        t.adapter = nullptr;
    }

    static NDIS_STATUS NTAPI Restart(NDIS_HANDLE context, PNDIS_MINIPORT_RESTART_PARAMETERS) {
        static_cast<Adapter*>(context)->RunState = kRunning;
        return NDIS_STATUS_SUCCESS;
    }

    // Sends are failed and nothing may be in flight (the tests finish theirs).
    static NDIS_STATUS NTAPI Pause(NDIS_HANDLE context, PNDIS_MINIPORT_PAUSE_PARAMETERS) {
        auto* adapter = static_cast<Adapter*>(context);
        // The state leaves running before the wait queue is emptied. Pause reports success at once
        // rather than pending, which is correct only with nothing in flight, hence the check on
        // TxBusyCount.
        adapter->RunState = kPausing;
        adapter->TxLock.OldIrql = KfAcquireSpinLock(&adapter->TxLock.SpinLock);
        FailWaitQueue(adapter);
        EXPECT_EQ(adapter->TxBusyCount, 0) << "frames still in flight at pause";
        KfReleaseSpinLock(&adapter->TxLock.SpinLock, adapter->TxLock.OldIrql);
        adapter->RunState = kPaused;
        return NDIS_STATUS_SUCCESS;
    }

    static NTSTATUS NTAPI Entry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
        NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars = DriverCharacteristics();
        chars.InitializeHandlerEx = Initialize;
        chars.HaltHandlerEx = Halt;
        chars.PauseHandler = Pause;
        chars.RestartHandler = Restart;
        return NdisMRegisterMiniportDriver(driverObject, registryPath, NULL, &chars, &MiniportDriverHandle);
    }
};

TxPathTest* TestDriver::current = nullptr;

void TxPathTest::SetUp() {
    emu::EmuTest::SetUp();  // not AdapterTest's: the test driver is loaded instead
    TestDriver::current = this;
    ASSERT_EQ(ndis.loadDriver(&TestDriver::Entry), NDIS_STATUS_SUCCESS);
}

void TxPathTest::BringUp(const sim::ControllerConfig& config) {
    Plug(config);
    cable = std::make_unique<sim::Cable>(controller->port(), partner.port());
    ASSERT_EQ(binding().initialize(), NDIS_STATUS_SUCCESS);
    // Set before the restart and link checks, so that TearDown still drains and halts an adapter
    // whose bring-up stopped at one of them.
    up_ = true;
    ASSERT_EQ(binding().restart(), NDIS_STATUS_SUCCESS);
    machine.advanceMs(5);
    ASSERT_TRUE(partner.link().has_value()) << "the link did not come up";
}

void TxPathTest::Drain() {
    machine.setSgDelivery(emu::SgDelivery::Immediate);
    // One round may not be enough: completing frames frees room that queued lists can then take,
    // which puts new work in flight. The limit of 1000 rounds turns a stuck transmit into a test
    // failure instead of a hang.
    for (int round = 0; round < 1000; ++round) {
        machine.deliverDeferredSgLists();
        controller->controls().holdTransmits(false);
        controller->controls().completeHeldTransmits(SIZE_MAX);
        Complete();
        if (adapter->TxBusyCount == 0 && adapter->TxWaitHead == nullptr)
            return;
    }
    ADD_FAILURE() << "transmits never finished";
}

void TxPathTest::TearDown() {
    if (up_ && adapter != nullptr) {
        Drain();
        binding().halt();
    }
    // The cable is attached to the controller's port, so it goes before the base class tears down.
    // The static pointer is cleared only after the halt above, which reads it.
    cable.reset();
    TestDriver::current = nullptr;
    AdapterTest::TearDown();
}

std::vector<PNET_BUFFER_LIST> TxPathTest::Send(std::vector<emu::NblLayout> lists, bool atDispatch) {
    return binding().send(std::move(lists), atDispatch);
}

PNET_BUFFER_LIST TxPathTest::SendFrame(const Bytes& frame, std::vector<std::size_t> splits) {
    return Send({ListOf({Piece(frame, std::move(splits))})}).front();
}

std::vector<PNET_BUFFER_LIST> TxPathTest::Occupy(int n) {
    // The hold is switched on even when n is 0, so later sends by the test are held too.
    controller->controls().holdTransmits(true);
    std::vector<emu::NblLayout> lists;
    for (int i = 0; i < n; ++i)
        lists.push_back(ListOf({Piece(MakeFrame(60, std::uint8_t(i)))}));
    return n > 0 ? Send(std::move(lists)) : std::vector<PNET_BUFFER_LIST>{};
}

// Finishes up to the given number of held frames but leaves the hold on, so frames sent afterwards
// are still held; Drain is what lifts it.
void TxPathTest::ReleaseHeld(std::size_t frames) {
    controller->controls().completeHeldTransmits(frames);
    Complete();
}

NDIS_STATUS TxPathTest::Complete() {
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    WithTxLockAtDpc([&] { status = CompleteTransmits(adapter); });
    return status;
}

// The driver keeps a plain count in the second reserved pointer slot of the list and the next
// NET_BUFFER in the first. Both mean something only while the driver owns the list.
LONG TxPathTest::Outstanding(PNET_BUFFER_LIST list) {
    return LONG(reinterpret_cast<LONG_PTR>(NET_BUFFER_LIST_MINIPORT_RESERVED(list)[1]));
}

PNET_BUFFER TxPathTest::NextToDispatch(PNET_BUFFER_LIST list) {
    return static_cast<PNET_BUFFER>(NET_BUFFER_LIST_MINIPORT_RESERVED(list)[0]);
}

std::vector<PNET_BUFFER_LIST> TxPathTest::WaitQueue() const {
    std::vector<PNET_BUFFER_LIST> out;
    // The cap ends the walk if the links ever form a loop, so a damaged queue shows up as a wrong
    // result and not as a hang.
    for (PNET_BUFFER_LIST l = adapter->TxWaitHead; l != nullptr && out.size() < 10000; l = l->Next)
        out.push_back(l);
    return out;
}

}  // namespace gbe8::test
