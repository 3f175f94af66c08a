/*
 * Runs the driver's receive path with its interrupt kept quiet, so that received frames are
 * processed when a test calls RunDeferred. The stand replaces the start, stop and hang-check
 * handlers in the driver's own table and switches on only the receive side of the chip. SetUp
 * takes the adapter to the running state with the link up; a test then injects frames, runs the
 * processing and checks the pool's books with ExpectPoolConsistent.
 */
#include "tests/support/receive_stand.h"

#include <algorithm>
#include <numeric>

#include "hw/regs.h"
#include "tests/support/adapter_test.h"
#include "tests/support/driver_characteristics.h"
#include "tx/tx.h"

namespace gbe8::test {
namespace {

constexpr ULONG kRxConfigAcceptStationMulticastBroadcast = 0xE70E;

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

// The receive side of chip start: ring address, frame size, filter, receiver on.
void StartReceiveEngine(Adapter* a) {
    // The ring address, frame size and filter are in place before the receiver is enabled, since
    // frames may be written to memory from then on. PacketFilter and DevicePowerState are set by
    // hand to match.
    HwCommand(&a->Hw, HwCmdSetRxRing);
    RegWrite16(a->Hw.IoBase, kRegRxMaxSize, kFrameBufferBytes);
    RegWrite32(a->Hw.IoBase, kRegRxConfig, kRxConfigAcceptStationMulticastBroadcast);
    AcceptAllMulticast(&a->Hw);
    HwCommand(&a->Hw, HwCmdRxEnable);
    a->PacketFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST;
    a->DevicePowerState = NdisDeviceStateD0;
}

// The interrupt stays masked: receive processing runs when the test says.
BOOLEAN NTAPI StandIsr(NDIS_HANDLE, PBOOLEAN queueDpc, PULONG) {
    *queueDpc = FALSE;
    // FALSE tells NDIS that the interrupt was not this device's.
    return FALSE;
}
// StandIsr never queues it, but NDIS requires a DPC handler at registration.
void NTAPI StandDpc(NDIS_HANDLE, PVOID, PVOID, PVOID) {}

NDIS_STATUS RegisterQuietInterrupt(Adapter* a) {
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars{};
    chars.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1, sizeof(chars)};
    chars.InterruptHandler = StandIsr;
    chars.InterruptDpcHandler = StandDpc;
    NDIS_STATUS status = NdisMRegisterInterruptEx(a->MiniportAdapterHandle, a, &chars, &a->InterruptHandle);
    if (status == NDIS_STATUS_SUCCESS) {
        SetAdapterFlags(a, kInterruptRegistered);
    }
    return status;
}

NDIS_STATUS NTAPI StandInitialize(NDIS_HANDLE handle, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS params) {
    Adapter* a = nullptr;
    NDIS_STATUS status = AllocateAdapter(&a, handle);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // Stored early because RegisterQuietInterrupt takes the handle from the record.
    a->MiniportAdapterHandle = handle;
    SetAttributes(a, handle);
    status = ReadConfiguration(a);
    if (status == NDIS_STATUS_SUCCESS) status = FindAdapter(a, params->AllocatedResources);
    if (status == NDIS_STATUS_SUCCESS)
        status = NdisMRegisterIoPortRange(&a->Hw.IoBase, handle, a->IoPortStart.LowPart, a->IoPortLength);
    if (status == NDIS_STATUS_SUCCESS) status = AllocateTxResources(a);
    if (status == NDIS_STATUS_SUCCESS)
        status = AllocateRxPools(a);
    if (status == NDIS_STATUS_SUCCESS) {
        InitTxRing(a);
        status = AllocateRxResources(a);
    }
    if (status == NDIS_STATUS_SUCCESS) status = RegisterQuietInterrupt(a);
    if (status != NDIS_STATUS_SUCCESS) {
        InterlockedDecrement(&a->RefCount);
        FreeAdapter(a);
        return status;
    }
    // Started after the last step that can fail, so the failure path above has no running receiver
    // to stop before it frees the record.
    StartReceiveEngine(a);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI StandRestart(NDIS_HANDLE context, PNDIS_MINIPORT_RESTART_PARAMETERS) {
    auto* a = static_cast<Adapter*>(context);
    KIRQL irql = KfAcquireSpinLock(&a->RxLock.SpinLock);
    // This reference stands for the running state; StandPause drops it.
    a->RxActivityRefs++;
    a->RunState = kRunning;
    KfReleaseSpinLock(&a->RxLock.SpinLock, irql);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NTAPI StandPause(NDIS_HANDLE context, PNDIS_MINIPORT_PAUSE_PARAMETERS) {
    auto* a = static_cast<Adapter*>(context);
    KIRQL irql = KfAcquireSpinLock(&a->RxLock.SpinLock);
    a->RunState = kPausing;
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    // From 1 the count reaches 0 and the pause is complete. From 2 it reaches 1, so the state
    // stays kPausing and NDIS is told to expect a later completion.
    if (--a->RxActivityRefs == 0) {
        a->RunState = kPaused;
        status = NDIS_STATUS_SUCCESS;
    }
    KfReleaseSpinLock(&a->RxLock.SpinLock, irql);
    return status;
}

void NTAPI StandHalt(NDIS_HANDLE context, NDIS_HALT_ACTION) {
    auto* a = static_cast<Adapter*>(context);
    // The receiver is stopped before the record is freed, so the chip does not go on writing into
    // receive buffers.
    HwCommand(&a->Hw, HwCmdRxDisable);
    // A result other than 0 means someone else still holds the record; the wait on HaltEvent has
    // no time limit.
    if (InterlockedDecrement(&a->RefCount) != 0) {
        NdisWaitEvent(&a->HaltEvent, 0);
    }
    FreeAdapter(a);
}

// NDIS calls this periodically, at the 2 seconds asked for in SetAttributes, which makes it the
// clock for ageing surplus receive buffers. FALSE means no reset is wanted.
BOOLEAN NTAPI StandCheckForHang(NDIS_HANDLE context) {
    TickRxSurplusAge(static_cast<Adapter*>(context));
    return FALSE;
}

}  // namespace

extern "C" NTSTATUS NTAPI ReceiveStandDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars = DriverCharacteristics();
    chars.InitializeHandlerEx = StandInitialize;
    chars.HaltHandlerEx = StandHalt;
    chars.PauseHandler = StandPause;
    chars.RestartHandler = StandRestart;
    chars.CheckForHangHandlerEx = StandCheckForHang;
    return NdisMRegisterMiniportDriver(DriverObject, RegistryPath, nullptr, &chars, &MiniportDriverHandle);
}

void ReceiveStandTest::SetUp() {
    emu::EmuTest::SetUp();
    ASSERT_EQ(ndis.loadDriver(&ReceiveStandDriverEntry), NDIS_STATUS_SUCCESS);
    controller = std::make_unique<sim::Controller>(DefaultController());
    partner = std::make_unique<sim::LinkPartner>();
    cable = std::make_unique<sim::Cable>(controller->port(), partner->port());
    binding_ = &ndis.bind(*controller);
    // The last point at which a test can change the set-up before StandInitialize runs.
    BeforeStart();
    ASSERT_EQ(binding_->initialize(), NDIS_STATUS_SUCCESS);
    adapter = static_cast<Adapter*>(binding_->adapterContext());
    // The link comes up before the restart, so the adapter starts running on an established link.
    machine.advance(5'000'000);  // the link negotiates
    ASSERT_TRUE(partner->link().has_value());
    ASSERT_EQ(binding_->restart(), NDIS_STATUS_SUCCESS);
}

void ReceiveStandTest::TearDown() {
    if (binding_ != nullptr) {
        // An adapter in either of these phases is not running, so it is unbound without a halt.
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

// With the DPC never queued, this call takes the place of the driver's deferred processing.
void ReceiveStandTest::RunDeferred() {
    UnderRxLock([&] { ProcessReceives(adapter); });
}

// Bytes count up from seed and wrap at 256, then the two addresses overwrite the first 12, so
// length must be at least 12. The EtherType is part of the pattern: seed 7 gives bytes 19 and 20
// there.
Frame ReceiveStandTest::MakeFrame(std::size_t length, std::uint8_t seed, const std::uint8_t* destination) {
    Frame frame(length);
    std::iota(frame.begin(), frame.end(), seed);
    std::copy(destination, destination + 6, frame.begin());
    static constexpr std::uint8_t kSource[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::copy(kSource, kSource + 6, frame.begin() + 6);
    return frame;
}

std::vector<Frame> ReceiveStandTest::Inject(std::size_t count, std::size_t length) {
    std::vector<Frame> sent;
    for (std::size_t i = 0; i < count; i++) {
        // Seeds go 0, 7, 14 and so on modulo 256, so the first 256 frames of a call all differ in
        // seed and a swapped or repeated frame shows up.
        sent.push_back(MakeFrame(length, static_cast<std::uint8_t>(sent.size() * 7)));
        EXPECT_TRUE(partner->inject(sent.back()));
    }
    return sent;
}

// The list is circular: an empty head points to itself and gives 0, and the head is not counted.
std::size_t ReceiveStandTest::ListLength(const LIST_ENTRY& head) const {
    std::size_t n = 0;
    for (const LIST_ENTRY* e = head.Flink; e != &head; e = e->Flink) n++;
    return n;
}

// Checks that each control block is either on the ring or indicated, and that the counters agree
// with the lists. With 60 on the ring and 4 indicated, RcbCount must be 64, the stack side must
// hold 4 receives and 60 slots must be filled.
void ReceiveStandTest::ExpectPoolConsistent() {
    UnderRxLock([&] {
        const auto onRing = static_cast<LONG>(ListLength(adapter->RxList));
        const auto indicated = static_cast<LONG>(ListLength(adapter->RxIndicatedList));
        EXPECT_EQ(adapter->RxOnRingCount, onRing);
        EXPECT_EQ(adapter->RxIndicatedCount, indicated);
        EXPECT_EQ(adapter->RcbCount, onRing + indicated);
        EXPECT_LE(adapter->RcbCount, adapter->RxRingEntries);
        EXPECT_EQ(static_cast<std::size_t>(indicated), binding_->heldReceives().size());
        LONG occupied = 0;
        for (LONG i = 0; i < adapter->RxRingEntries; i++) {
            RxControlBlock* rcb = adapter->RxSlots[i];
            // An empty slot is allowed; the total after the loop catches a block that is listed
            // but has no slot.
            if (rcb == nullptr) continue;
            occupied++;
            // Masking both bits proves that the block is on the ring and not indicated as well.
            EXPECT_EQ(rcb->Flags & (kRcbOnRing | kRcbIndicated), kRcbOnRing) << "slot " << i;
            EXPECT_EQ(rcb->Descriptor, adapter->RxRingBase + i);
        }
        EXPECT_EQ(occupied, onRing);
    });
}

}  // namespace gbe8::test
