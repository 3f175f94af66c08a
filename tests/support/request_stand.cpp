/*
 * Brings up a miniport whose request, send, return, cancel, reset and shutdown entry points belong
 * to the driver, while start, pause, restart and halt are short local versions. SetUp loads it,
 * cables a simulated controller to a partner, initialises, lets the link come up and restarts, so
 * a test begins with RunState at Running. The interrupt routine queues no DPC; RunDeferred does
 * that work instead, under the receive lock and then the transmit lock. RxActivityRefs ties
 * restart to pause, and RefCount ties allocation to halt.
 */
#include "tests/support/request_stand.h"

#include "oid/oid.h"
#include "rx/rx.h"
#include "tests/support/adapter_test.h"
#include "tx/tx.h"

namespace gbe8::test {
namespace {

// NDIS takes the registration attributes first, then the general ones, so the second call is made
// only when the first succeeds. The context set here is the pointer NDIS later hands to the pause,
// restart, halt and request handlers.
NDIS_STATUS SetAttributes(Adapter* a, NDIS_HANDLE handle) {
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES registration{};
    auto& reg = registration.RegistrationAttributes;
    reg.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                  NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1, sizeof(reg)};
    reg.MiniportAdapterContext = a;
    reg.AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE | NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER;
    reg.CheckForHangTimeInSeconds = 2;
    reg.InterfaceType = NdisInterfacePci;
    NDIS_STATUS status = NdisMSetMiniportAttributes(handle, &registration);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES general{};
    auto& gen = general.GeneralAttributes;
    gen.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
                  NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1, sizeof(gen)};
    gen.MediaType = NdisMedium802_3;
    gen.MtuSize = 1586;
    gen.MacAddressLength = 6;
    gen.SupportedOidList = const_cast<PNDIS_OID>(OidTable);
    // NDIS expects this length in bytes, not in entries, so the size of the whole array is right
    // as it stands.
    gen.SupportedOidListLength = sizeof(OidTable);
    return NdisMSetMiniportAttributes(handle, &general);
}

// Acknowledges what the controller latched and asks for nothing more: the
// tests run the deferred work themselves. The mask is left as the driver set it.
BOOLEAN NTAPI AcknowledgingIsr(NDIS_HANDLE context, PBOOLEAN queueDpc, PULONG) {
    auto* a = static_cast<Adapter*>(context);
    *queueDpc = FALSE;
    USHORT latched = RegRead16(a->IoBase, RegIntrStatus);
    // An interrupt counts as ours only if a latched cause is also enabled in the mask; otherwise
    // nothing is written back and the line is left to other devices. With the mask at 0x0004, a
    // latched 0x0005 is claimed and written back whole, while 0x0001 alone returns FALSE.
    if ((latched & RegRead16(a->IoBase, RegIntrMask)) == 0) {
        return FALSE;
    }
    RegWrite16(a->IoBase, RegIntrStatus, latched);
    return TRUE;
}

void NTAPI NoDpc(NDIS_HANDLE, PVOID, PVOID, PVOID) {}

NDIS_STATUS ConnectInterrupt(Adapter* a) {
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars{};
    chars.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1, sizeof(chars)};
    chars.InterruptHandler = AcknowledgingIsr;
    chars.InterruptDpcHandler = NoDpc;
    NDIS_STATUS status = NdisMRegisterInterruptEx(a->MiniportAdapterHandle, a, &chars, &a->InterruptHandle);
    // The flag goes up only once registration has succeeded, so it stands for a valid
    // InterruptHandle.
    if (status == NDIS_STATUS_SUCCESS) {
        SetAdapterFlags(a, fInterruptRegistered);
    }
    return status;
}

// Each step runs only while status is still success, so the first failure skips the rest and
// reaches the one cleanup block below. A failed AllocateAdapter returns at once because there is
// no adapter to clean up yet.
NDIS_STATUS NTAPI StandInitialize(NDIS_HANDLE handle, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS params) {
    Adapter* a = nullptr;
    NDIS_STATUS status = AllocateAdapter(&a, handle);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    a->MiniportAdapterHandle = handle;
    status = SetAttributes(a, handle);
    if (status == NDIS_STATUS_SUCCESS) status = ReadConfiguration(a);
    if (status == NDIS_STATUS_SUCCESS) status = FindAdapter(a, params->AllocatedResources);
    if (status == NDIS_STATUS_SUCCESS)
        status = NdisMRegisterIoPortRange(&a->IoBase, handle, a->IoPortStart.LowPart, a->IoPortLength);
    if (status == NDIS_STATUS_SUCCESS) status = ReadStationAddress(a);
    if (status == NDIS_STATUS_SUCCESS) status = AllocateTxResources(a);
    if (status == NDIS_STATUS_SUCCESS) {
        InitTxRing(a);
        status = AllocateRxResources(a);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        // The controller is silenced before the handler is connected, and stays so through the
        // chip reset; interrupts come back on as the last step of a successful start.
        DisableInterrupts(a);
        status = ConnectInterrupt(a);
    }
    if (status == NDIS_STATUS_SUCCESS && !ChipReset(a)) status = NDIS_STATUS_DEVICE_FAILED;
    if (status != NDIS_STATUS_SUCCESS) {
        // The reference held since allocation is dropped before the adapter is freed, the same
        // pairing StandHalt uses.
        InterlockedDecrement(&a->RefCount);
        FreeAdapter(a);
        return status;
    }
    a->MediaConnectState = MediaConnectStateUnknown;
    a->LinkSpeedBps = NDIS_LINK_SPEED_UNKNOWN;
    a->DevicePowerState = a->RequestedPowerState = NdisDeviceStateD0;
    // Both rings are programmed before the chip is brought up, so it does not start with ring
    // addresses left from before the reset.
    HwCommand(a, HwCmdSetTxRing);
    HwCommand(a, HwCmdSetRxRing);
    BringUpChip(a);
    ResetStatistics(a);
    // NDIS regards a freshly initialised adapter as paused and calls the restart handler before
    // traffic flows, so the state must not be Running yet.
    a->RunState = Paused;
    EnableInterrupts(a);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI StandRestart(NDIS_HANDLE context, PNDIS_MINIPORT_RESTART_PARAMETERS) {
    auto* a = static_cast<Adapter*>(context);
    KIRQL irql = KfAcquireSpinLock(&a->RxLock.SpinLock);
    // Running holds one activity reference of its own, which StandPause drops. Taking it in the
    // same RxLock section as the state change keeps receive code under that lock from seeing one
    // without the other.
    a->RxActivityRefs++;
    a->RunState = Running;
    KfReleaseSpinLock(&a->RxLock.SpinLock, irql);
    return NDIS_STATUS_SUCCESS;
}

// The stack side gives back every held receive while a pause is pending.
NDIS_STATUS NTAPI StandPause(NDIS_HANDLE context, PNDIS_MINIPORT_PAUSE_PARAMETERS) {
    auto* a = static_cast<Adapter*>(context);
    KIRQL irql = KfAcquireSpinLock(&a->RxLock.SpinLock);
    a->RunState = Pausing;
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    // If the running reference was the last, 1 becomes 0 and the pause finishes here. If the count
    // was 3, 2 remain, RunState stays Pausing and NDIS is told to wait for a later completion.
    if (--a->RxActivityRefs == 0) {
        a->RunState = Paused;
        status = NDIS_STATUS_SUCCESS;
    }
    KfReleaseSpinLock(&a->RxLock.SpinLock, irql);
    return status;
}

void NTAPI StandHalt(NDIS_HANDLE context, NDIS_HALT_ACTION) {
    auto* a = static_cast<Adapter*>(context);
    // Interrupts and the chip are stopped before the adapter is freed, so the device no longer
    // works on memory that is about to go away.
    DisableInterrupts(a);
    ChipReset(a);
    if (InterlockedDecrement(&a->RefCount) != 0) {
        // Another holder still has a reference, so freeing must wait for the event; a timeout of 0
        // means waiting without limit.
        NdisWaitEvent(&a->HaltEvent, 0);
    }
    FreeAdapter(a);
}

BOOLEAN NTAPI StandCheckForHang(NDIS_HANDLE) {
    return FALSE;
}

// Fills all 60 bytes with the mark, then writes the two addresses and the IPv4 type 0x0800 over
// the first 14, which leaves 46 payload bytes equal to the mark. Sixty bytes is the shortest
// Ethernet frame without its checksum, so no padding blurs a comparison.
std::vector<std::uint8_t> Frame(const std::uint8_t* destination, const std::uint8_t* source, std::uint8_t mark) {
    std::vector<std::uint8_t> frame(60, mark);
    std::copy(destination, destination + 6, frame.begin());
    std::copy(source, source + 6, frame.begin() + 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    return frame;
}

constexpr std::uint8_t kPartner[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

}  // namespace

extern "C" NTSTATUS NTAPI RequestStandDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars{};
    chars.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1,
                    sizeof(chars)};
    chars.MajorNdisVersion = 6;
    chars.MinorNdisVersion = 0;
    chars.MajorDriverVersion = DRIVER_MAJOR_VERSION;
    chars.MinorDriverVersion = DRIVER_MINOR_VERSION;
    chars.SetOptionsHandler = MiniportSetOptions;
    chars.InitializeHandlerEx = StandInitialize;
    chars.HaltHandlerEx = StandHalt;
    chars.UnloadHandler = MiniportDriverUnload;
    chars.PauseHandler = StandPause;
    chars.RestartHandler = StandRestart;
    chars.OidRequestHandler = MiniportOidRequest;
    chars.SendNetBufferListsHandler = MiniportSendNetBufferLists;
    chars.ReturnNetBufferListsHandler = MiniportReturnNetBufferLists;
    chars.CancelSendHandler = MiniportCancelSend;
    chars.CheckForHangHandlerEx = StandCheckForHang;
    chars.ResetHandlerEx = MiniportResetEx;
    chars.DevicePnPEventNotifyHandler = MiniportDevicePnPEventNotify;
    chars.ShutdownHandlerEx = MiniportShutdownEx;
    chars.CancelOidRequestHandler = MiniportCancelOidRequest;
    return NdisMRegisterMiniportDriver(DriverObject, RegistryPath, nullptr, &chars, &MiniportDriverHandle);
}

void RequestStandTest::SetUp() {
    emu::EmuTest::SetUp();
    ASSERT_EQ(ndis.loadDriver(&RequestStandDriverEntry), NDIS_STATUS_SUCCESS);
    controller = std::make_unique<sim::Controller>(DefaultController());
    partner = std::make_unique<sim::LinkPartner>();
    cable = std::make_unique<sim::Cable>(controller->port(), partner->port());
    binding_ = &ndis.bind(*controller);
    ASSERT_EQ(binding_->initialize(), NDIS_STATUS_SUCCESS);
    adapter = static_cast<Adapter*>(binding_->adapterContext());
    machine.advance(5'000'000);  // the link negotiates
    ASSERT_TRUE(partner->link().has_value());
    ASSERT_EQ(binding_->restart(), NDIS_STATUS_SUCCESS);
}

void RequestStandTest::TearDown() {
    // SetUp may have stopped at an early assertion, so each stage is undone only if it was
    // reached: no binding means nothing to halt, and an adapter that is merely bound was never
    // initialised.
    if (binding_ != nullptr) {
        if (binding_->phase() != emu::AdapterPhase::Halted && binding_->phase() != emu::AdapterPhase::Bound) {
            binding_->halt();
        }
        cable.reset();
        ndis.unbind(*binding_);
        binding_ = nullptr;
    }
    if (ndis.registered()) {
        ndis.unloadDriver();
    }
    emu::EmuTest::TearDown();
}

void RequestStandTest::RunDeferred() {
    emu::HostCall call(machine);
    // The two locks are taken one after the other and never nested, so this adds no lock order
    // between the receive and transmit paths.
    KIRQL irql = KfAcquireSpinLock(&adapter->RxLock.SpinLock);
    ProcessReceives(adapter);
    KfReleaseSpinLock(&adapter->RxLock.SpinLock, irql);
    irql = KfAcquireSpinLock(&adapter->TxLock.SpinLock);
    CompleteTransmits(adapter);
    KfReleaseSpinLock(&adapter->TxLock.SpinLock, irql);
}

std::vector<std::vector<std::uint8_t>> RequestStandTest::Inject(std::size_t count, std::uint8_t firstMark) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t i = 0; i < count; i++) {
        // The mark wraps at 256: starting from 0xFF, the second frame carries 0x00. Marks are
        // therefore distinct for up to 256 frames in a call.
        frames.push_back(Frame(kStation, kPartner, static_cast<std::uint8_t>(firstMark + i)));
        partner->inject(frames.back());
    }
    return frames;
}

// Keeps a copy of the bytes for the caller, because the lists themselves are moved into the
// binding. With the default marks, sent frames start at 0x81 and injected ones at 1, so the two
// directions stay distinguishable for up to 128 frames each.
std::vector<std::vector<std::uint8_t>> RequestStandTest::Send(std::size_t count, std::uint8_t firstMark) {
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<emu::NblSpec> lists;
    for (std::size_t i = 0; i < count; i++) {
        frames.push_back(Frame(kPartner, kStation, static_cast<std::uint8_t>(firstMark + i)));
        emu::FrameSpec frame;
        frame.bytes = frames.back();
        emu::NblSpec spec;
        spec.frames.push_back(std::move(frame));
        lists.push_back(std::move(spec));
    }
    binding_->send(std::move(lists));
    return frames;
}

}  // namespace gbe8::test
