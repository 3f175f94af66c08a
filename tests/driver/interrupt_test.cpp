// The interrupt path on a whole adapter: the line the controller raises, the
// routine that claims it, the deferred procedure and what NDIS is told.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "driver/locks.h"
#include "hw/hw.h"
#include "intr/intr.h"
#include "tests/support/live_adapter.h"

namespace {

using gbe8::test::LiveAdapterTest;
using sim::TraceEvent;
using sim::TraceKind;
using namespace sim::trace;

// Follows interrupts through a running adapter by latching causes in the simulated controller, or
// by moving real frames, and reading back the register trace. The fixture brings the adapter up
// and opens its packet filter; Latch() and Traced() then drive one event and record what the
// driver did to the ports. Holding the deferred procedures back lets a test pile up causes and
// look at a single pass. Further tests call the interrupt routine directly, decode link states,
// and check how a pending power-down changes what a pass may re-enable. ValuesWritten() reduces a
// trace to the values written at one port offset, in order.
std::vector<uint32_t> ValuesWritten(const std::vector<TraceEvent>& trace, uint32_t offset) {
    std::vector<uint32_t> out;
    for (const TraceEvent& e : atPort(trace, offset)) {
        if (e.kind == TraceKind::PortWrite) {
            out.push_back(e.value);
        }
    }
    return out;
}

// The adapter's own address, so frames sent to it pass the directed filter.
constexpr uint8_t kStation[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t kPartner[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// Builds an Ethernet frame: destination in bytes 0 to 5, kPartner as source in 6 to 11, type
// 0x0800 in 12 and 13, and the tag in the rest. Frame(kStation, 7) thus ends in 46 bytes of 7. The
// length must be at least 14, since the header is written without a check; the default of 60 is
// the Ethernet minimum without the checksum.
std::vector<uint8_t> Frame(const uint8_t* destination, uint8_t tag, size_t length = 60) {
    std::vector<uint8_t> f(length, tag);
    std::copy(destination, destination + 6, f.begin());
    std::copy(kPartner, kPartner + 6, f.begin() + 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

// A whole adapter, initialised and restarted by the stack side, its link up,
// receiving directed, multicast and broadcast frames.
class InterruptTest : public LiveAdapterTest {
protected:
    void SetUp() override {
        // The base fixture has to be set up before BringUp(), and adapter() is read after it, once
        // there is an adapter to point to.
        LiveAdapterTest::SetUp();
        BringUp();
        ad = adapter();
        ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST;
        // The OID takes a 32-bit little-endian value. The three filter bits make 0x0B, which fits
        // the first byte, so the other three are zero.
        ASSERT_EQ(binding().set(OID_GEN_CURRENT_PACKET_FILTER, {uint8_t(filter), 0, 0, 0}).status,
                  NDIS_STATUS_SUCCESS);
    }
    Adapter* ad = nullptr;

    // Causes latched as an engine would latch them, and the work that follows.
    void Latch(uint16_t causes) {
        controller->controls().latchCauses(causes);
        // Delivers the interrupt and runs the deferred procedure before returning, so callers can
        // check the outcome at once.
        machine.runPending();
    }

    // Records just what happens while body runs, since older events are cleared first. An ASSERT
    // inside the lambda leaves the lambda, not the test, so the code after the call still runs.
    template <typename F>
    std::vector<TraceEvent> Traced(F&& body) {
        controller->clearTrace();
        controller->setTracing(true);
        body();
        controller->setTracing(false);
        return controller->trace();
    }

    // A set of D3 while the stack holds a received frame: the request pends.
    emu::OidResult PendingLowPower() {
        // The held frame is what keeps the request from finishing; callers end it with
        // returnHeld() or, in one test, with a link-up.
        binding().setReceivePolicy(emu::ReceivePolicy::hold());
        EXPECT_TRUE(partner->inject(Frame(kStation, 1)));
        machine.runPending();
        EXPECT_EQ(binding().heldReceives().size(), 1u);
        ULONG d3 = NdisDeviceStateD3;
        // D3 has the value 4, so its low byte followed by three zeros is the whole 32-bit
        // argument.
        emu::OidResult result = binding().set(OID_PNP_SET_POWER, {(uint8_t)d3, 0, 0, 0});
        EXPECT_TRUE(result.pending());
        return result;
    }
};

// ---- End to end -------------------------------------------------------------------------------

TEST_F(InterruptTest, ReceivedFrameRaisesTheLineAndIsIndicatedByTheDeferredProcedure) {
    // Bringing the adapter up may already have raised interrupts, so the checks below use
    // differences from these counts.
    uint64_t isrs = machine.interruptsDelivered(), dpcs = machine.dpcsRun();
    auto trace = Traced([&] {
        ASSERT_TRUE(partner->inject(Frame(kStation, 7)));
        // The line rises during the injection itself, before any pending work has run.
        EXPECT_TRUE(controller->interruptAsserted());
        machine.runPending();
    });
    ASSERT_EQ(binding().receives().size(), 1u);
    EXPECT_EQ(binding().receives()[0].bytes, Frame(kStation, 7));
    EXPECT_EQ(machine.interruptsDelivered() - isrs, 1u);
    EXPECT_EQ(machine.dpcsRun() - dpcs, 1u);
    EXPECT_FALSE(controller->interruptAsserted());
    EXPECT_EQ(controller->peek16(0x3C), 0x006F);
    // Masked by the routine, acknowledged and unmasked by the deferred procedure.
    EXPECT_EQ(ValuesWritten(trace, 0x3C), (std::vector<uint32_t>{0x0000, 0x006F}));
    EXPECT_EQ(ValuesWritten(trace, 0x3E), (std::vector<uint32_t>{0x0001}));
    // One rise and one fall: the line must not be raised again while the frame is being handled.
    EXPECT_EQ(only(trace, {TraceKind::Line}), (std::vector<TraceEvent>{line(true), line(false)}));
}

TEST_F(InterruptTest, TransmitCompletesThroughTheDeferredProcedure) {
    emu::NblLayout list;
    list.frames.push_back(emu::FrameLayout{Frame(kPartner, 9), {}});
    // No explicit runPending() is needed here, as the completion is expected to be recorded by the
    // time send() returns.
    auto trace = Traced([&] { binding().send({list}); });
    ASSERT_EQ(binding().sendCompletions().size(), 1u);
    EXPECT_EQ(binding().sendCompletions()[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(partner->collectedCount(), 1u);
    EXPECT_EQ(ValuesWritten(trace, 0x3E), (std::vector<uint32_t>{0x0004}));
    EXPECT_FALSE(controller->interruptAsserted());
}

TEST_F(InterruptTest, ManyFramesBothWaysNoStorm) {
    // Mixes receives and sends so that their causes can fall together; the exact counts below show
    // that no frame is lost or completed twice.
    for (uint8_t i = 0; i < 50; i++) {
        ASSERT_TRUE(partner->inject(Frame(kStation, i)));
        emu::NblLayout list;
        list.frames.push_back(emu::FrameLayout{Frame(kPartner, i), {}});
        binding().send({list});
    }
    machine.runPending();
    EXPECT_EQ(binding().receives().size(), 50u);
    EXPECT_EQ(binding().sendCompletions().size(), 50u);
    EXPECT_FALSE(controller->interruptAsserted());
    // The verifier's storm rule is checked at teardown.
}

// ---- The interrupt routine's claim ----------------------------------------------------------------

struct ClaimCase {
    const char* name;
    uint16_t causes;
    // A cause counts when its bit is set here as well as in the driver's own set, so 0x0001 under
    // mask 0x0080 is not claimed.
    uint16_t mask;
    // The NDIS device power state: 1 is D0, and 2 to 4 are D1 to D3, in which nothing is claimed.
    ULONG powerState;
    // Also the expected value of the queue flag, and it decides whether the mask must end up zero
    // or untouched.
    bool claimed;
};
void PrintTo(const ClaimCase& c, std::ostream* os) {
    *os << c.name;
}

class ClaimTest : public InterruptTest, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(ClaimTest, ClaimsOnlyItsOwnUnmaskedCausesInD0) {
    const ClaimCase& c = GetParam();
    emu::HostCall call(machine);
    KIRQL old = machine.raiseIrql(DEVICE_LEVEL);  // nothing is delivered while the routine runs here
    // Set before the causes are latched, so the routine meets the mask and cause pair of this
    // case.
    RegWrite16(ad->Hw.IoBase, kRegIntrMask, c.mask);
    controller->controls().latchCauses(c.causes);
    ad->DevicePowerState = c.powerState;
    // Neither TRUE nor FALSE, so the check below proves that the routine writes the flag even when
    // it declines the interrupt.
    BOOLEAN queue = 0xCC;
    BOOLEAN claimed = MiniportInterrupt(ad, &queue, nullptr);
    EXPECT_EQ(claimed, c.claimed);
    EXPECT_EQ(queue, c.claimed);
    // Claiming masks the whole controller until the deferred procedure has run; declining must
    // leave the mask as it was.
    EXPECT_EQ(controller->peek16(0x3C), c.claimed ? 0 : c.mask);
    EXPECT_EQ(controller->peek16(0x3E), c.causes);  // nothing acknowledged
    // Put things back as they were before the claim.
    ad->DevicePowerState = NdisDeviceStateD0;
    // Writing ones clears the latched causes. This comes before the mask is restored and the IRQL
    // lowered, or the leftover cause would raise an interrupt that the case did not ask for.
    RegWrite16(ad->Hw.IoBase, kRegIntrStatus, 0xFFFF);
    RegWrite16(ad->Hw.IoBase, kRegIntrMask, ChipInterruptMask);
    machine.lowerIrql(old);
}

// The mask 0x006F covers bits 0x01, 0x02, 0x04, 0x08, 0x20 and 0x40. So 0x0081 is claimed for its
// 0x01 bit, while 0x0010, 0x0080 and 0x8000 alone are not. The last three cases latch good causes
// under a full mask and fail on the power state alone.
INSTANTIATE_TEST_SUITE_P(
    Causes, ClaimTest,
    ::testing::Values(ClaimCase{"rx_ok", 0x0001, 0x006F, 1, true}, ClaimCase{"rx_error", 0x0002, 0x006F, 1, true},
                      ClaimCase{"tx_ok", 0x0004, 0x006F, 1, true}, ClaimCase{"tx_error", 0x0008, 0x006F, 1, true},
                      ClaimCase{"link", 0x0020, 0x006F, 1, true}, ClaimCase{"overflow", 0x0040, 0x006F, 1, true},
                      ClaimCase{"combined", 0x0025, 0x006F, 1, true}, ClaimCase{"with_foreign", 0x0081, 0x006F, 1, true},
                      ClaimCase{"bit_0x10", 0x0010, 0x006F, 1, false}, ClaimCase{"bit_0x80", 0x0080, 0x006F, 1, false},
                      ClaimCase{"system_error", 0x8000, 0x006F, 1, false}, ClaimCase{"none", 0x0000, 0x006F, 1, false},
                      ClaimCase{"masked", 0x0001, 0x0000, 1, false}, ClaimCase{"mask_foreign_only", 0x0001, 0x0080, 1, false},
                      ClaimCase{"d1", 0x0001, 0x006F, 2, false}, ClaimCase{"d2", 0x0001, 0x006F, 3, false},
                      ClaimCase{"d3", 0x0025, 0x006F, 4, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The deferred procedure ------------------------------------------------------------------------

TEST_F(InterruptTest, AForeignBitIsLeftLatched) {
    // The pass acknowledges 0x01 and leaves 0x80 standing. That bit lies outside the mask 0x006F,
    // so it cannot hold the line up after the unmask.
    auto trace = Traced([&] { Latch(0x0081); });
    EXPECT_EQ(ValuesWritten(trace, 0x3E), (std::vector<uint32_t>{0x0001}));
    EXPECT_EQ(controller->peek16(0x3E), 0x0080);
}

TEST_F(InterruptTest, ACauseLatchedAfterThePassReadTheStatusWaitsForTheNextInterrupt) {
    machine.holdDpcs();
    ASSERT_TRUE(partner->inject(Frame(kStation, 3)));
    machine.runPending();  // claimed and masked; the pass waits
    // Armed after the interrupt routine has run, so the next status read is the one made by the
    // deferred procedure. Armed earlier, it would trigger on the routine's read instead.
    controller->controls().latchCausesAfterNextStatusRead(0x0004);
    // Taken after the first claim, so the difference of one below is the interrupt raised by the
    // late cause.
    uint64_t isrs = machine.interruptsDelivered();
    auto trace = Traced([&] { machine.releaseDpcs(); });
    // The first pass acknowledged only what it read; the late cause raised
    // the line again once the pass unmasked, and the next pass took it.
    EXPECT_EQ(ValuesWritten(trace, 0x3E), (std::vector<uint32_t>{0x0001, 0x0004}));
    EXPECT_EQ(machine.interruptsDelivered() - isrs, 1u);
    EXPECT_EQ(controller->peek16(0x3E), 0);
    EXPECT_EQ(binding().receives().size(), 1u);
}

TEST_F(InterruptTest, OnePassHandlesLinkThenReceiveThenTransmitThenUnmasks) {
    // Drops the link indications recorded during bring-up, so the count of one below is the link
    // change of this pass.
    binding().clearRecords();
    machine.holdDpcs();
    // The first cause is claimed and masks the controller; the others latch behind it.
    ASSERT_TRUE(partner->inject(Frame(kStation, 5)));
    machine.runPending();
    emu::NblLayout list;
    list.frames.push_back(emu::FrameLayout{Frame(kPartner, 5), {}});
    // The frame leaves at once, but with the deferred procedures held its completion cannot be
    // reported yet, so the transmit cause stays latched.
    binding().send({list});
    controller->controls().latchCauses(0x0020);
    // Receive 0x01, transmit 0x04 and link 0x20 together make 0x25, all waiting for one pass.
    ASSERT_EQ(controller->peek16(0x3E), 0x0025);

    struct Seen {
        size_t status, receives, completions;
    };
    std::optional<Seen> atReceive;
    // The hook runs at a memory barrier in the driver. Just the first call is recorded, which
    // catches the counts at the moment the receive path begins its work.
    machine.setBarrierHook([&] {
        if (!atReceive) {
            atReceive = Seen{binding().statusIndications().size(), binding().receives().size(),
                             binding().sendCompletions().size()};
        }
    });
    auto trace = Traced([&] { machine.releaseDpcs(); });
    // The hook refers to locals of this test, so it is removed before they go out of scope.
    machine.setBarrierHook(nullptr);

    ASSERT_TRUE(atReceive.has_value());
    EXPECT_EQ(atReceive->status, 1u);       // the link was handled first
    EXPECT_EQ(atReceive->receives, 0u);     // the frame is being taken now
    EXPECT_EQ(atReceive->completions, 0u);  // transmit completion comes after
    EXPECT_EQ(binding().receives().size(), 1u);
    EXPECT_EQ(binding().sendCompletions().size(), 1u);
    EXPECT_EQ(ValuesWritten(trace, 0x3E), (std::vector<uint32_t>{0x0025}));
    // Acknowledge first, the receiver check (ChipCommand) and the unmask last.
    std::vector<TraceEvent> ports = only(trace, {TraceKind::PortRead, TraceKind::PortWrite});
    ASSERT_FALSE(ports.empty());
    EXPECT_EQ(ports[0], portRead(0x3E, 2, 0x0025));
    EXPECT_EQ(ports.back(), portWrite(0x3C, 2, 0x006F));
    // The value 0x0C has the receiver bit 0x08 set, so the check finds nothing to turn on and the
    // unmask follows directly.
    EXPECT_EQ(ports[ports.size() - 2], portRead(0x37, 1, 0x0C));
}

TEST_F(InterruptTest, AReceiverTheControllerTurnedOffIsTurnedOnBeforeTheUnmask) {
    {
        emu::HostCall call(machine);
        // Turns the receiver off behind the driver's back, as the controller would.
        ClearChipCommandBits(&ad->Hw, kChipCommandRxEnable);
    }
    auto trace = Traced([&] { Latch(0x0040); });
    std::vector<TraceEvent> ports = only(trace, {TraceKind::PortRead, TraceKind::PortWrite});
    ASSERT_GE(ports.size(), 3u);
    // The value 0x04 lacks the receiver bit 0x08. The entry after this read is not compared; the
    // register itself, read at the end, shows that the bit was set again, and the unmask still
    // comes last.
    EXPECT_EQ(ports[ports.size() - 3], portRead(0x37, 1, 0x04));
    EXPECT_EQ(ports[ports.size() - 1], portWrite(0x3C, 2, 0x006F));
    EXPECT_EQ(controller->peek8(0x37) & 0x08, 0x08);
}

struct HoldCase {
    const char* name;
    // The adapter flag that must keep a pass from turning the receiver on and from unmasking.
    ULONG flag;
};
void PrintTo(const HoldCase& c, std::ostream* os) {
    *os << c.name;
}

class NoRearmTest : public InterruptTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(NoRearmTest, APassDuringResetOrHaltLeavesTheDeviceAlone) {
    {
        emu::HostCall call(machine);
        ClearChipCommandBits(&ad->Hw, kChipCommandRxEnable);  // as a reset or halt leaves it
    }
    SetAdapterFlags(ad, GetParam().flag);
    // The interrupt routine still claims the cause and masks the controller. The pass then sees
    // the flag and leaves both the mask and the receiver alone, so that whoever set the flag can
    // bring them back.
    Latch(0x0004);
    EXPECT_EQ(controller->peek16(0x3C), 0x0000);  // still masked
    EXPECT_EQ(controller->peek8(0x37) & 0x08, 0);  // still off
    // The flag was set by hand with no reset or halt behind it, so it has to be cleared before the
    // fixture is torn down.
    ClearAdapterFlags(ad, GetParam().flag);
}

INSTANTIATE_TEST_SUITE_P(States, NoRearmTest,
                         ::testing::Values(HoldCase{"reset", kResetInProgress}, HoldCase{"halt", kHalting}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterruptTest, APassWhileLowPowerIsPendingKeepsTheReceiverOffButTheInterruptArmed) {
    emu::OidResult request = PendingLowPower();
    // Setting low power turns the receiver off straight away, even though the request itself is
    // still waiting for the held frame.
    ASSERT_EQ(controller->peek8(0x37) & 0x08, 0);
    Latch(0x0004);
    EXPECT_EQ(controller->peek8(0x37) & 0x08, 0);  // not re-enabled under the power-down
    EXPECT_EQ(controller->peek16(0x3C), 0x006F);   // armed: link-up may still end the request
    EXPECT_TRUE(request.pending());
    // Giving back the last held frame lets the request finish, and finishing it masks the
    // interrupts.
    binding().returnHeld();
    EXPECT_EQ(request.finalStatus(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(controller->peek16(0x3C), 0x0000);
}

// ---- Link state ------------------------------------------------------------------------------------

struct LinkCase {
    uint8_t phyStatus;
    // NDIS values: connect is 1 for connected and 2 for disconnected; duplex is 0 for unknown, 1
    // for half and 2 for full.
    ULONG connect, duplex;
    ULONG64 speedBps;
    USHORT speedMbps;  // LinkSpeedMbps after (the last link-up's, when there is none)
};
void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << "PhyStatus 0x" << std::hex << int(c.phyStatus);
}

class LinkDecodeTest : public InterruptTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkDecodeTest, EveryLinkChangeIndicatesWhatPhyStatusSays) {
    const LinkCase& c = GetParam();
    // The cases without a usable speed expect this 1000 to survive, so the starting value has to
    // be certain.
    ASSERT_EQ(ad->LinkSpeedMbps, 1000);  // the real link, 1000 full
    // Changes what the status register reads as and leaves the cable alone, so combinations a real
    // link would not give can be tried.
    controller->controls().overridePhyStatus(c.phyStatus);
    binding().clearRecords();
    Latch(0x0020);
    ASSERT_EQ(binding().linkStates().size(), 1u);
    NDIS_LINK_STATE s = binding().linkStates()[0];
    EXPECT_EQ(s.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(s.Header.Revision, NDIS_LINK_STATE_REVISION_1);
    // A 4-byte header, two 4-byte states, 4 bytes of padding, two 8-byte speeds and two more
    // 4-byte fields make 40.
    EXPECT_EQ(s.Header.Size, 40);
    EXPECT_EQ((ULONG)s.MediaConnectState, c.connect);
    EXPECT_EQ((ULONG)s.MediaDuplexState, c.duplex);
    EXPECT_EQ(s.XmitLinkSpeed, c.speedBps);
    EXPECT_EQ(s.RcvLinkSpeed, c.speedBps);
    EXPECT_EQ(s.PauseFunctions, NdisPauseFunctionsUnsupported);
    EXPECT_EQ(s.AutoNegotiationFlags, 0u);
    EXPECT_EQ(ad->MediaConnectState, c.connect);
    EXPECT_EQ(ad->LinkSpeedBps, c.speedBps);
    EXPECT_EQ(ad->LinkSpeedMbps, c.speedMbps);
    // The flag must follow the connect state in both directions, set for 2 and clear for 1.
    EXPECT_EQ(TestAdapterFlags(ad, kMediaDisconnected), c.connect == 2);
}

constexpr ULONG64 kUnknown = NDIS_LINK_SPEED_UNKNOWN;
// Bit 0x02 is link, 0x01 full duplex, and 0x04, 0x08 and 0x10 are 10, 100 and 1000 Mbit/s. So 0x07
// is 10 full and 0x0A is 100 half. In 0x1A both upper speed bits are set and 1000 wins. In 0x1D
// the link bit is missing, so the speed and duplex bits are ignored.
INSTANTIATE_TEST_SUITE_P(PhyStatus, LinkDecodeTest,
                         ::testing::Values(LinkCase{0x07, 1, 2, 10'000'000, 10}, LinkCase{0x0A, 1, 1, 100'000'000, 100},
                                           LinkCase{0x1A, 1, 1, 1'000'000'000, 1000},
                                           LinkCase{0x13, 1, 2, 1'000'000'000, 1000},
                                           LinkCase{0x03, 1, 2, kUnknown, 1000},  // no speed bit: unknown, not 0
                                           LinkCase{0x00, 2, 0, kUnknown, 1000},
                                           LinkCase{0x1D, 2, 0, kUnknown, 1000}));  // speed bits without link

// An interrupt is indicated even when the state has not changed. The comparison covers padding
// too, so the driver has to clear the structure before filling it.
TEST_F(InterruptTest, TwoLinkInterruptsGiveTwoIdenticalIndications) {
    binding().clearRecords();
    Latch(0x0020);
    Latch(0x0020);
    auto states = binding().linkStates();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(std::memcmp(&states[0], &states[1], sizeof(NDIS_LINK_STATE)), 0);
    EXPECT_EQ(binding().statusIndications()[0].code, NDIS_STATUS_LINK_STATE);
}

TEST_F(InterruptTest, CableUnpluggedAndBack) {
    binding().clearRecords();
    cable->unplug();
    machine.runPending();
    ASSERT_EQ(binding().linkStates().size(), 1u);
    EXPECT_EQ(binding().linkStates()[0].MediaConnectState, MediaConnectStateDisconnected);
    EXPECT_TRUE(TestAdapterFlags(ad, kMediaDisconnected));
    EXPECT_EQ(ad->LinkSpeedMbps, 1000);  // kept while down
    cable->plug();
    // Plugging the cable in does not give a link at once, so time has to pass here, whereas the
    // unplug above needed just the pending work.
    Run(5);
    ASSERT_EQ(binding().linkStates().size(), 2u);
    EXPECT_EQ(binding().linkStates()[1].MediaConnectState, MediaConnectStateConnected);
    EXPECT_FALSE(TestAdapterFlags(ad, kMediaDisconnected));
}

TEST_F(InterruptTest, AnUnknownStateIsPublishedAsDisconnected) {
    binding().clearRecords();
    {
        emu::HostCall call(machine);
        // IndicateLinkState() is called with AdapterLock held, and the IRQL returned here goes
        // back to ReleaseLock().
        KIRQL irql = AcquireLock(&ad->AdapterLock);
        ad->MediaConnectState = MediaConnectStateUnknown;
        IndicateLinkState(ad);
        ReleaseLock(&ad->AdapterLock, irql);
    }
    ASSERT_EQ(binding().linkStates().size(), 1u);
    EXPECT_EQ(binding().linkStates()[0].MediaConnectState, MediaConnectStateDisconnected);
    // The stored state is corrected as well, not just the copy in the indication.
    EXPECT_EQ(ad->MediaConnectState, (ULONG)MediaConnectStateDisconnected);
}

TEST_F(InterruptTest, LinkUpEndsAPendingLowPowerRequestMaskedAndLeavesTheReceiverOff) {
    emu::OidResult request = PendingLowPower();
    binding().clearRecords();
    // The link is really up, so this cause reads as a link-up, which ends the waiting request
    // although the stack still holds its frame.
    Latch(0x0020);
    EXPECT_EQ(binding().linkStates().size(), 1u);  // one indication, as always
    ASSERT_FALSE(request.pending());
    EXPECT_EQ(request.finalStatus(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(request.completed().bytesRead, 4u);
    // The request must be detached from the adapter, or returning the held frame later could
    // complete it a second time.
    EXPECT_EQ(ad->PendingOidRequest, nullptr);
    EXPECT_EQ(controller->peek16(0x3C), 0x0000);   // masked, and the pass did not unmask it
    EXPECT_EQ(controller->peek16(0x3E), 0x0000);   // acknowledged
    EXPECT_EQ(controller->peek8(0x37) & 0x08, 0);  // the receiver stays off
    // A pass that had tried to turn the receiver back on in low power would have shown up as a
    // hardware error.
    EXPECT_FALSE(TestAdapterFlags(ad, kHardwareError));  // and no restart was tried
    // In low power nothing is claimed any more.
    uint64_t isrs = machine.interruptsDelivered();
    // The receiver is off and the controller masked, so this frame must not reach the interrupt
    // routine.
    ASSERT_TRUE(partner->inject(Frame(kStation, 2)));
    machine.runPending();
    EXPECT_EQ(machine.interruptsDelivered(), isrs);
}

TEST_F(InterruptTest, LinkDownLeavesAPendingLowPowerRequestPending) {
    emu::OidResult request = PendingLowPower();
    binding().clearRecords();
    // Losing the link is indicated like any other change but does not end the request, unlike a
    // link-up; the request goes on waiting for the held frame.
    cable->unplug();
    machine.runPending();
    EXPECT_EQ(binding().linkStates().size(), 1u);
    EXPECT_TRUE(request.pending());
    binding().returnHeld();
    EXPECT_EQ(request.finalStatus(), NDIS_STATUS_SUCCESS);
}

}  // namespace
