// The PCI command bits the function honours (I/O decode, bus mastering,
// interrupt disable) and its power-management capability with D0 and D3hot.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

// Changes the PCI command word and the power state of a running controller and checks which
// activities stop: port decoding, DMA or the interrupt line. The fixture brings the link up,
// starts the engines and then acknowledges, so a test begins with no link-change cause left over
// from the set-up. Frames are sent both ways, by a transmit poll and by injection, to see whether
// either engine can still move data.
class PciCommandTest : public SimTest {
protected:
    PciCommandTest() : c(addController(withMac())), partner(addPartner()) {
        connect(c.port(), partner.port());
        settleLink();
        startEngines(c);
        acknowledge(c);
    }
    // ASSERT_EQ needs a function returning void, and on failure it leaves just this helper, so the
    // calling test carries on.
    void writeCommand(std::uint16_t v) { ASSERT_EQ(c.configWrite(0x04, &v, 2), 2u); }
    std::uint16_t readCommand() {
        std::uint16_t v = 0;
        c.configRead(0x04, &v, 2);
        return v;
    }
    Controller& c;
    LinkPartner& partner;
};

TEST_F(PciCommandTest, WithoutIoDecodePortsReadAllOnesAndIgnoreWrites) {
    out32(c, reg::kMar0, 0x12345678);
    writeCommand(readCommand() & ~0x0001);
    EXPECT_EQ(in32(c, reg::kMar0), 0xFFFFFFFFu);
    EXPECT_EQ(in8(c, reg::kChipCommand), 0xFF);
    out32(c, reg::kMar0, 0);
    writeCommand(readCommand() | 0x0001);
    EXPECT_EQ(in32(c, reg::kMar0), 0x12345678u);
    // Each access counts once whatever its width: the 32-bit read, the 8-bit read and the ignored
    // write of 0. The first write to MAR0 came while decoding was still on.
    EXPECT_EQ(c.stats().portsNotDecoded, 3u);
}

// The command-word update of one variant clears memory-write-and-invalidate
// (bit 4) and the upper byte. A mask that also clears bus mastering stops
// every DMA of the function.
struct MaskCase {
    const char* name;
    std::uint16_t mask;
    bool framesFlow;
};

void PrintTo(const MaskCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandMaskTest : public PciCommandTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(CommandMaskTest, BusMasteringDecidesWhetherTheEnginesCanMoveData) {
    // 0x0117 & 0x00EF = 0x0007 keeps bus mastering (0x0004), while 0x0117 & 0x00EB = 0x0003 loses
    // it.
    writeCommand(0x0117);
    writeCommand(readCommand() & GetParam().mask);
    TxRing tx = makeTxRing(c, 4);
    RxRing rx = makeRxRing(c, 4);
    tx.post(makeFrame(kMacB, kMacA, 64));
    poll(c);
    c.controls().inject(makeFrame(kMacA, kMacB, 64));
    const bool flows = GetParam().framesFlow;
    EXPECT_EQ(partner.collectedCount(), flows ? 1u : 0u);
    EXPECT_EQ(!rx.owned(0), flows);
    if (!flows) {
        // Two attempts match the one poll and the one injected frame. They are stopped inside the
        // controller, so the machine's own count of refused DMA stays at 0.
        EXPECT_EQ(c.stats().dmaBlocked, 2u);
        EXPECT_EQ(refusedDmaCount(), 0u) << "nothing reached the machine";
        EXPECT_EQ(in16(c, reg::kIntrStatus) & reg::kIntSystemError, reg::kIntSystemError);
    }
}

INSTANTIATE_TEST_SUITE_P(Pci, CommandMaskTest,
                         ::testing::Values(MaskCase{"KeepsBusMastering", 0x00EF, true},
                                           MaskCase{"ClearsBusMastering", 0x00EB, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciCommandTest, InterruptDisableKeepsThePendingInterruptOffTheLine) {
    c.controls().latchCauses(reg::kIntLinkChange);
    ASSERT_TRUE(interruptLine(c));
    writeCommand(readCommand() | 0x0400);
    EXPECT_FALSE(interruptLine(c));
    // Bit 3 of the PCI status register follows the pending cause and not the line, so interrupt
    // disable leaves it set and only the acknowledge below clears it.
    EXPECT_EQ(c.configByte(0x06) & 0x08, 0x08) << "the status register still shows it pending";
    writeCommand(readCommand() & ~0x0400);
    EXPECT_TRUE(interruptLine(c));
    acknowledge(c);
    EXPECT_EQ(c.configByte(0x06) & 0x08, 0);
}

TEST_F(PciCommandTest, ThePowerManagementCapabilityOffersD0AndD3hot) {
    EXPECT_EQ(c.configByte(0x06) & 0x10, 0x10) << "a capabilities list";
    const std::uint8_t at = c.configByte(0x34);
    EXPECT_EQ(c.configByte(at), 0x01) << "power management";
    EXPECT_EQ(c.configByte(at + 1), 0x00) << "the only capability";
    // The control and status word sits 4 bytes into the capability, with the power state in its
    // low two bits. The final 0x0B is 0x08 (No_Soft_Reset) | 0x03 (D3hot).
    const std::uint32_t control = at + 4u;
    EXPECT_EQ(c.configWord(control) & 0x03, 0);
    const std::uint16_t d2 = 0x0002;
    c.configWrite(control, &d2, 2);
    EXPECT_EQ(c.configWord(control) & 0x03, 0) << "D2 is not supported";
    const std::uint16_t d3 = 0x0003;
    c.configWrite(control, &d3, 2);
    EXPECT_EQ(c.powerState(), 3);
    EXPECT_EQ(c.configWord(control) & 0x0B, 0x0B) << "D3hot, and no soft reset on the way back";
}

TEST_F(PciCommandTest, InD3TheFunctionRaisesNoInterruptAndMakesNoDma) {
    TxRing tx = makeTxRing(c, 4);
    RxRing rx = makeRxRing(c, 4);
    out32(c, reg::kMar4, 0xA5A5A5A5);
    c.setTracing(true);
    c.controls().setPowerState(3);
    c.controls().latchCauses(reg::kIntLinkChange);
    EXPECT_FALSE(interruptLine(c));
    tx.post(makeFrame(kMacB, kMacA, 64));
    // This poll is lost for good, but the descriptor stays in the ring. That is why the frame goes
    // out only after a second poll in D0.
    poll(c);  // not even decoded
    c.controls().inject(makeFrame(kMacA, kMacB, 64));
    advanceUs(100);
    EXPECT_EQ(partner.collectedCount(), 0u);
    EXPECT_TRUE(rx.owned(0));
    EXPECT_TRUE(trace::only(c.trace(), {TraceKind::DmaRead, TraceKind::DmaWrite}).empty());

    c.controls().setPowerState(0);
    EXPECT_TRUE(interruptLine(c)) << "the cause latched in D3 shows once back in D0";
    EXPECT_EQ(in32(c, reg::kMar4), 0xA5A5A5A5u) << "registers are kept across D3";
    // The mask left by the fixture's set-up. It must survive D3, or the latched cause could not
    // have raised the line.
    EXPECT_EQ(in16(c, reg::kIntrMask), 0x006F);
    EXPECT_TRUE(c.link().has_value()) << "and so is the PHY with its link";
    poll(c);
    EXPECT_EQ(partner.collectedCount(), 1u);
    EXPECT_EQ(trace::only(c.trace(), {TraceKind::PowerState}),
              (std::vector<TraceEvent>{{TraceKind::PowerState, 0, 3}, {TraceKind::PowerState, 0, 0}}));
}

TEST_F(PciCommandTest, EnteringD3StopsAWalkUnderWay) {
    // With the default timings a poll has sent its frame by the time it returns. Realistic ones
    // leave the walk unfinished, so D3 can cut it short while the descriptor is still owned by the
    // controller.
    c.controls().setTimings(Timings::realistic());
    TxRing tx = makeTxRing(c, 4);
    tx.post(makeFrame(kMacB, kMacA, 64));
    poll(c);
    c.controls().setPowerState(3);
    advanceUs(100);
    EXPECT_TRUE(tx.opts1(0) & desc::kOwn);
    EXPECT_EQ(c.stats().dmaBlocked, 0u) << "the engine stopped; it did not try";
}

}  // namespace
}  // namespace simtest
