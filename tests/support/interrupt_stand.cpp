/*
 * Registers a miniport that keeps the driver's interrupt, send and OID handlers but supplies its
 * own initialise, restart, pause, halt and hang check. SetUp loads it and binds a controller with
 * the cable out; BringUp then initialises, restarts and plugs the cable. RefCount guards the life
 * of the adapter record and RxActivityRefs the running state: halt and pause each give up one
 * reference and act on what remains.
 */
#include "tests/support/interrupt_stand.h"

#include "driver/locks.h"
#include "hw/hw.h"
#include "intr/intr.h"
#include "rx/rx.h"
#include "tests/support/adapter_test.h"
#include "tx/tx.h"

namespace gbe8::test {
namespace {

constexpr ULONG kRunningFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST;

// Registration attributes go first, because NDIS wants them before the miniport claims ports or an
// interrupt. The context set here is what the restart, pause and halt handlers cast back to
// Adapter.
void SetAttributes(Adapter* a, NDIS_HANDLE handle) {
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attrs{};
    auto& reg = attrs.RegistrationAttributes;
    reg.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                  NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1, sizeof(reg)};
    reg.MiniportAdapterContext = a;
    reg.AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE | NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER;
    reg.CheckForHangTimeInSeconds = 2;
    reg.InterfaceType = NdisInterfacePci;
    NdisMSetMiniportAttributes(handle, &attrs);

    NDIS_MINIPORT_ADAPTER_ATTRIBUTES general{};
    auto& gen = general.GeneralAttributes;
    gen.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
                  NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1, sizeof(gen)};
    gen.MediaType = NdisMedium802_3;
    gen.MtuSize = 1500;
    gen.MacAddressLength = 6;
    NdisMSetMiniportAttributes(handle, &general);
}

NDIS_STATUS ConnectInterrupt(Adapter* a) {
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars{};
    chars.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1, sizeof(chars)};
    chars.InterruptHandler = MiniportInterrupt;
    chars.InterruptDpcHandler = MiniportInterruptDPC;
    NDIS_STATUS status = NdisMRegisterInterruptEx(a->MiniportAdapterHandle, a, &chars, &a->InterruptHandle);
    if (status == NDIS_STATUS_SUCCESS) {
        a->InterruptType = chars.InterruptType;
        SetAdapterFlags(a, fInterruptRegistered);
    }
    return status;
}

// What initialisation does to the controller once the resources exist.
void BringUpHardware(Adapter* a) {
    // The reset precedes the ring commands so that it cannot undo them. Interrupts are enabled
    // last, once the chip and the record's link and power fields are set.
    ChipReset(a);
    HwCommand(a, HwCmdSetTxRing);
    HwCommand(a, HwCmdSetRxRing);
    a->MediaConnectState = MediaConnectStateUnknown;
    a->MediaDuplexState = MediaDuplexStateUnknown;
    a->LinkSpeedBps = NDIS_LINK_SPEED_UNKNOWN;
    a->DevicePowerState = NdisDeviceStateD0;
    a->RequestedPowerState = NdisDeviceStateD0;
    BringUpChip(a);
    EnableInterrupts(a);
}

NDIS_STATUS NTAPI StandInitialize(NDIS_HANDLE handle, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS params) {
    Adapter* a = nullptr;
    NDIS_STATUS status = AllocateAdapter(&a, handle);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    a->MiniportAdapterHandle = handle;
    SetAttributes(a, handle);
    status = ReadConfiguration(a);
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
        // Masked before the handler is connected, so the chip does not interrupt an adapter that
        // is not yet brought up; BringUpHardware unmasks.
        DisableInterrupts(a);
        status = ConnectInterrupt(a);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        // The adapter's own reference is given up before the record is freed. No interrupt needs
        // deregistering here, because connecting it is the last step that can fail.
        InterlockedDecrement(&a->RefCount);
        FreeAdapter(a);
        return status;
    }
    BringUpHardware(a);
    return NDIS_STATUS_SUCCESS;
}

// The filter is set under AdapterLock and the run state under RxLock, one after the other, not
// nested. The added RxActivityRefs belongs to the running state and is dropped by StandPause.
NDIS_STATUS NTAPI StandRestart(NDIS_HANDLE context, PNDIS_MINIPORT_RESTART_PARAMETERS) {
    auto* a = static_cast<Adapter*>(context);
    AcquireLock(&a->AdapterLock);
    a->PacketFilter = kRunningFilter;
    ApplyPacketFilter(a, kRunningFilter);
    ReleaseLock(&a->AdapterLock);
    AcquireLock(&a->RxLock);
    a->RxActivityRefs++;
    a->RunState = Running;
    ReleaseLock(&a->RxLock);
    return NDIS_STATUS_SUCCESS;
}

// With RxActivityRefs at 1 the decrement gives 0 and the pause finishes at once. At 3 it gives 2:
// the state stays Pausing, and NDIS_STATUS_PENDING tells NDIS that completion comes later.
NDIS_STATUS NTAPI StandPause(NDIS_HANDLE context, PNDIS_MINIPORT_PAUSE_PARAMETERS) {
    auto* a = static_cast<Adapter*>(context);
    AcquireLock(&a->RxLock);
    a->RunState = Pausing;
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    if (--a->RxActivityRefs == 0) {
        a->RunState = Paused;
        status = NDIS_STATUS_SUCCESS;
    }
    ReleaseLock(&a->RxLock);
    return status;
}

void NTAPI StandHalt(NDIS_HANDLE context, NDIS_HALT_ACTION) {
    auto* a = static_cast<Adapter*>(context);
    SetAdapterFlags(a, fHalting);
    // The chip is masked and reset while its handler is still registered, so it does not raise a
    // line that nobody serves.
    DisableInterrupts(a);
    ChipReset(a);
    NdisMDeregisterInterruptEx(a->InterruptHandle);
    ClearAdapterFlags(a, fInterruptRegistered);
    // The decrement returns the new value: from 1 it gives 0 and halt goes on, from 2 it gives 1
    // and halt waits for HaltEvent, where a timeout of 0 means no limit. FreeAdapter comes last
    // because ResetPhy still needs the record.
    if (InterlockedDecrement(&a->RefCount) != 0) {
        NdisWaitEvent(&a->HaltEvent, 0);
    }
    ResetPhy(a);
    FreeAdapter(a);
}

BOOLEAN NTAPI StandCheckForHang(NDIS_HANDLE) {
    return FALSE;
}

}  // namespace

extern "C" NTSTATUS NTAPI InterruptStandDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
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

void InterruptStandTest::SetUp() {
    emu::EmuTest::SetUp();
    ASSERT_EQ(ndis.loadDriver(&InterruptStandDriverEntry), NDIS_STATUS_SUCCESS);
    sim::ControllerConfig config = DefaultController();
    // Must run before the controller is built, since the constructor is given the finished
    // settings.
    Configure(config);
    controller = std::make_unique<sim::Controller>(config);
    partner = std::make_unique<sim::LinkPartner>();
    cable = std::make_unique<sim::Cable>(controller->port(), partner->port());
    cable->unplug();  // tests decide when the link comes
    binding_ = &ndis.bind(*controller);
}

void InterruptStandTest::BringUp() {
    ASSERT_EQ(binding_->initialize(), NDIS_STATUS_SUCCESS);
    adapter = static_cast<Adapter*>(binding_->adapterContext());
    ASSERT_EQ(binding_->restart(), NDIS_STATUS_SUCCESS);
    // Plugged only after the restart, so link-up reaches a running adapter; the 5 ms are virtual
    // time for it to be negotiated.
    cable->plug();
    Run(5);
    ASSERT_TRUE(partner->link().has_value()) << "the link never came up";
}

void InterruptStandTest::TearDown() {
    // Null when SetUp failed before binding. Otherwise a live adapter is halted while its binding
    // still exists, and the driver is unloaded only after the unbind.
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

// Fills the buffer with tag, then overwrites the first 14 bytes with destination, source and
// EtherType 0x0800, so length must be at least 14. The default 60 leaves 46 payload bytes equal to
// tag.
std::vector<std::uint8_t> InterruptStandTest::Frame(const std::uint8_t* destination, std::uint8_t tag,
                                                    std::size_t length) {
    std::vector<std::uint8_t> f(length, tag);
    std::copy(destination, destination + 6, f.begin());
    std::copy(kPartner, kPartner + 6, f.begin() + 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

}  // namespace gbe8::test
